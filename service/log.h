// corvane-service's log: one line per event on standard error.
#pragma once
#include <string_view>

namespace corvane::service {

inline constexpr std::string_view kLogTag = "[corvane-service] ";

void log_line(std::string_view text);

}  // namespace corvane::service
