// What `corvane run` takes from the engine's events: whether to give up, and why. Pure.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// The run ends on its own when the relay refuses the access token: retrying cannot help.
struct EngineVerdict {
    int exit_code;
    std::string message;
};

inline constexpr int kExitRefused = 3;

// Reads one event text; a verdict when the event ends the run.
std::optional<EngineVerdict> verdict_for_event(std::string_view event_json);
