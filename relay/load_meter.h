// A carrier's recent traffic, decaying to 35 % per second, and the load that picks the
// carrier for the next frame.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>

namespace corvane::relay {

class LoadMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoadMeter(Clock::time_point now = Clock::now()) : last_(now) {}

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

inline double load_score(double decayed_bytes, size_t homed_streams, size_t queued_frames) {
    return decayed_bytes + kStreamWeight * double(homed_streams) + kQueuedFrameWeight * double(queued_frames);
}

// The relay sends where frames leave soonest: fewest frames queued first, then the score.
// Carrier sockets keep little unsent data, so a queue builds only behind a carrier that
// cannot send (loss recovery, a smaller window); spreading bytes evenly instead would feed
// it its full share and stall every stream striped across it.
struct CarrierLoad {
    size_t queued_frames = 0;
    double score = 0;
    bool operator<(const CarrierLoad& o) const {
        return queued_frames != o.queued_frames ? queued_frames < o.queued_frames : score < o.score;
    }
};

}  // namespace corvane::relay
