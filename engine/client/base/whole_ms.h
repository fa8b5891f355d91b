// Durations as whole milliseconds, the unit of every figure the engine reports.
#pragma once
#include <chrono>
#include <cstdint>

namespace corvane::client {

// Truncated; 0 for a negative duration.
inline uint64_t whole_ms(std::chrono::nanoseconds d) { return d.count() <= 0 ? 0 : uint64_t(d.count() / 1'000'000); }

}  // namespace corvane::client
