// A carrier's recent traffic, decaying to 35 % per second, and the load score that steers the
// next frame to the least busy carrier. Client and relay weigh their carriers alike.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>

namespace corvane::net {

class LoadMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoadMeter(Clock::time_point now = Clock::now()) : last_(now) {}

    // Any thread.
    void record(size_t n, Clock::time_point now = Clock::now());
    double decayed(Clock::time_point now = Clock::now()) const;

private:
    mutable std::mutex m_;
    double bytes_ = 0;
    Clock::time_point last_;
};

inline constexpr double kDecayPerSecond = 0.35;
inline constexpr double kStreamWeight = 65'536;
inline constexpr double kQueuedFrameWeight = 16'384;

// Lower is less busy: recent bytes, plus a weight per stream homed on the carrier and per
// frame waiting in its queue.
inline double load_score(double decayed_bytes, size_t homed_streams, size_t queued_frames) {
    return decayed_bytes + kStreamWeight * double(homed_streams) + kQueuedFrameWeight * double(queued_frames);
}

}  // namespace corvane::net
