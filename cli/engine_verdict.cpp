/*
 * Parses one event without exceptions and gives a verdict only for a JSON object whose "event" is
 * "auth_refused".
 */
#include "engine_verdict.h"

#include <nlohmann/json.hpp>

std::optional<EngineVerdict> verdict_for_event(std::string_view event_json) {
    auto j = nlohmann::json::parse(event_json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    // A field that is missing or not a string reads as empty; without the type test
    // get<std::string>() would throw.
    auto text = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("event") == "auth_refused")
        return EngineVerdict{kExitRefused, "the relay " + text("relay") +
                                               " did not accept the access token: check --token-file, "
                                               "CORVANE_TOKEN or the settings file's \"token\""};
    return std::nullopt;
}
