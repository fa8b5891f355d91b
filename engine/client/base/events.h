// Engine events: what happened to the tunnel, as compact JSON objects handed to one callback
// the embedding program sets. The human log says the same in words; programs read these.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::client {

// The texts of each kind, built here only (pure).
namespace event {
std::string starting();
std::string ready(std::string_view tier, std::string_view relay);
std::string auth_refused(std::string_view relay);
std::string relay_unreachable(std::string_view relay, std::string_view error);
std::string relay_impostor(std::string_view relay);
std::string reconnecting(std::string_view tier, std::string_view reason);
std::string carriers(uint32_t warm, uint32_t target);
std::string listen_failed(uint16_t port, std::string_view error);
std::string stopped();
}  // namespace event

using EventFn = void (*)(const char* event_json, void* user);

// Replaces the callback; once this returns the previous one is not called again. Callbacks
// are called one at a time; one may set the callback again (even to NULL) from inside.
void set_event_callback(EventFn fn, void* user);
void emit_event(const std::string& json);

// Held while deciding and emitting an event, so that events leave in the order their
// decisions were taken. Take it before any lock of one's own, never after.
std::unique_lock<std::recursive_mutex> hold_events();

}  // namespace corvane::client
