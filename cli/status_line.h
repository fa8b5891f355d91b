#pragma once
#include <cstdint>
#include <string>

// One compact line from the statistics JSON; the text itself when it is not a stats object.
std::string status_line_from_stats(const std::string& json);
std::string format_bytes(uint64_t n);
