// Notices a stream whose incoming data can no longer complete: it waits for a missing seq
// (data ahead of it buffered, or an end announced) and makes no progress for several checks
// in a row. Fed by a periodic check; pure, no clock of its own.
#pragma once
#include <chrono>
#include <cstdint>

namespace corvane::core {

// Both ends reset a stream that has waited this long for a missing frame, checking it
// kStallChecks times in that span.
inline constexpr auto kStalledStreamReset = std::chrono::seconds(8);
inline constexpr uint32_t kStallChecks = 8;

class StallTracker {
public:
    explicit StallTracker(uint32_t checks_to_stall) : limit_(checks_to_stall) {}

    // One periodic check. waiting: a seq is missing; next_seq: the seq expected next.
    // True once the stream has waited without progress for `checks_to_stall` checks.
    bool check(bool waiting, uint32_t next_seq) {
        if (!waiting || next_seq != last_seq_) {
            last_seq_ = next_seq;
            stalled_ = 0;
            return false;
        }
        return ++stalled_ >= limit_;
    }

private:
    uint32_t limit_;
    uint32_t last_seq_ = 0;
    uint32_t stalled_ = 0;
};

}  // namespace corvane::core
