#include "client/base/events.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace corvane::client {

namespace event {
namespace {
// Texts from outside (relay names, error messages) may hold invalid UTF-8: replaced, not thrown.
std::string text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

std::string starting() { return text({{"event", "starting"}}); }
std::string ready(std::string_view tier, std::string_view relay) {
    return text({{"event", "ready"}, {"tier", tier}, {"relay", relay}});
}
std::string auth_refused(std::string_view relay) { return text({{"event", "auth_refused"}, {"relay", relay}}); }
std::string relay_unreachable(std::string_view relay, std::string_view error) {
    return text({{"event", "relay_unreachable"}, {"relay", relay}, {"error", error}});
}
std::string relay_impostor(std::string_view relay) { return text({{"event", "relay_impostor"}, {"relay", relay}}); }
std::string reconnecting(std::string_view tier, std::string_view reason) {
    return text({{"event", "reconnecting"}, {"tier", tier}, {"reason", reason}});
}
std::string carriers(uint32_t warm, uint32_t target) {
    return text({{"event", "carriers"}, {"warm", warm}, {"target", target}});
}
std::string listen_failed(uint16_t port, std::string_view error) {
    return text({{"event", "listen_failed"}, {"port", port}, {"error", error}});
}
std::string stopped() { return text({{"event", "stopped"}}); }
}  // namespace event

namespace {
// Recursive: a callback may replace itself. Held across the call, so that once
// set_event_callback returns no call to the old callback is still running elsewhere.
std::recursive_mutex g_event_mu;
EventFn g_fn = nullptr;
void* g_user = nullptr;
}  // namespace

void set_event_callback(EventFn fn, void* user) {
    std::lock_guard lock(g_event_mu);
    g_fn = fn;
    g_user = user;
}

std::unique_lock<std::recursive_mutex> hold_events() { return std::unique_lock(g_event_mu); }

void emit_event(const std::string& json) {
    std::lock_guard lock(g_event_mu);
    if (g_fn) g_fn(json.c_str(), g_user);
}

}  // namespace corvane::client
