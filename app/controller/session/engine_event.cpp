/*
 * Turns one JSON event from the engine into an EngineEvent. The event name picks the kind from a
 * fixed table, and only a missing or unknown name, or input that is not an object, rejects the
 * event. The other fields are read leniently through two helpers, so a missing or wrongly typed
 * one becomes an empty text or 0.
 */
#include "engine_event.h"

#include <nlohmann/json.hpp>

#include "../printable.h"

namespace corvane::app {
namespace {

QString text(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? printable(QString::fromStdString(it->get<std::string>())) : QString();
}

// Accepts whole numbers from 0 to 1,000,000, so the cast to int cannot overflow; -1, 1000001 and
// 2.5 all read as 0.
int number(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return 0;
    const auto v = it->get<int64_t>();
    return v < 0 || v > 1'000'000 ? 0 : int(v);
}

}  // namespace

std::optional<EngineEvent> decodeEngineEvent(const QByteArray& json) {
    // With exceptions turned off, malformed text yields a discarded value, which fails the object
    // check below.
    const auto j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto kindIt = j.find("event");
    if (kindIt == j.end() || !kindIt->is_string()) return std::nullopt;
    static const std::pair<const char*, EngineEvent::Kind> kinds[] = {
        {"starting", EngineEvent::Kind::starting},
        {"ready", EngineEvent::Kind::ready},
        {"auth_refused", EngineEvent::Kind::authRefused},
        {"relay_unreachable", EngineEvent::Kind::relayUnreachable},
        {"relay_impostor", EngineEvent::Kind::relayImpostor},
        {"reconnecting", EngineEvent::Kind::reconnecting},
        {"carriers", EngineEvent::Kind::carriers},
        {"listen_failed", EngineEvent::Kind::listenFailed},
        {"stopped", EngineEvent::Kind::stopped},
    };
    const std::string name = kindIt->get<std::string>();
    for (const auto& [n, kind] : kinds) {
        if (name != n) continue;
        EngineEvent e;
        e.kind = kind;
        e.tier = text(j, "tier");
        e.relay = text(j, "relay");
        e.detail = kind == EngineEvent::Kind::reconnecting ? text(j, "reason") : text(j, "error");
        e.warm = number(j, "warm");
        e.target = number(j, "target");
        e.port = number(j, "port");
        return e;
    }
    return std::nullopt;
}

}  // namespace corvane::app
