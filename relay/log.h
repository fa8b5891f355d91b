// Log lines of the relay: one event per line on standard error, tagged.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace corvane::relay {

inline constexpr std::string_view kLogTag = "[corvane-relay] ";

// Receives complete lines, tag included, without the line feed.
using LogSink = std::function<void(const std::string& line)>;

LogSink stderr_log_sink();

class Logger {
public:
    explicit Logger(LogSink sink = stderr_log_sink()) : sink_(std::move(sink)) {}
    void line(std::string_view text) const;

private:
    LogSink sink_;
};

}  // namespace corvane::relay
