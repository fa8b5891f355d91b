// Engine log lines: one line per event on standard error, written whole.
#pragma once
#include <functional>
#include <string_view>

namespace corvane::client {

void log_line(std::string_view line);

// Tests capture lines here; returns the previous hook. An empty hook restores stderr only.
using LogHook = std::function<void(std::string_view)>;
void set_log_hook(LogHook hook);

}  // namespace corvane::client
