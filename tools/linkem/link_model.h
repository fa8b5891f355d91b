// One direction of an emulated link: drop-tail queue -> serialiser at the link
// rate -> Bernoulli loss -> one-way delay plus jitter. Pure and deterministic:
// time comes from the caller, randomness from a seeded generator.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <queue>
#include <random>
#include <vector>

namespace corvane::linkem {

using Nanos = std::chrono::nanoseconds;  // a point on the caller's monotonic clock

struct DirectionSettings {
    Nanos delay{0};            // one-way, applied after serialisation
    Nanos jitter{0};           // the delay varies within +-jitter
    double loss = 0.0;         // probability that a packet is lost
    double rate_bps = 1e9;     // serialisation rate, bits per second (> 0)
    uint64_t queue_bytes = 0;  // bytes allowed to wait for (or be in) the serialiser
    bool reorder = false;      // jitter per packet, independent, so order may change
};

enum class Verdict { Accepted, Lost, QueueFull };

struct PushResult {
    Verdict verdict = Verdict::Accepted;
    uint64_t id = 0;    // ties a later Departure to the caller's payload
    Nanos release{0};   // when it leaves the link (Accepted only)
};

struct Departure {
    uint64_t id = 0;
    size_t size = 0;
    Nanos release{0};
};

struct LinkCounters {
    uint64_t packets_in = 0, bytes_in = 0;
    uint64_t packets_out = 0, bytes_out = 0;
    uint64_t lost = 0;          // dropped by the Bernoulli loss
    uint64_t queue_dropped = 0; // dropped because the queue was full
};

class LinkModel {
public:
    LinkModel(const DirectionSettings& settings, uint64_t seed);

    PushResult push(size_t size, Nanos now);
    // Appends every packet whose release time is <= now, earliest first.
    void pop_ready(Nanos now, std::vector<Departure>& out);
    std::vector<Departure> pop_ready(Nanos now);
    std::optional<Nanos> next_release() const;
    // Bytes still waiting for or inside the serialiser at `now`.
    uint64_t backlog_bytes(Nanos now);

    const LinkCounters& counters() const { return counters_; }
    const DirectionSettings& settings() const { return s_; }

private:
    double uniform();  // [0, 1)
    Nanos jitter_offset(Nanos departure);
    Nanos random_offset();
    void drain_serialiser(Nanos now);

    DirectionSettings s_;
    std::mt19937_64 rng_;
    uint64_t next_id_ = 0;
    Nanos tx_free_{0};  // when the serialiser finishes its current backlog
    std::deque<std::pair<Nanos, size_t>> in_serialiser_;  // (finish time, size)
    uint64_t backlog_ = 0;

    // Piecewise-linear jitter: offset moves linearly between (t0,v0) and (t1,v1).
    bool have_segment_ = false;
    Nanos t0_{0}, t1_{0}, v0_{0}, v1_{0};

    struct Later {
        bool operator()(const Departure& a, const Departure& b) const {
            return a.release != b.release ? a.release > b.release : a.id > b.id;
        }
    };
    std::priority_queue<Departure, std::vector<Departure>, Later> delay_line_;
    LinkCounters counters_;
};

}  // namespace corvane::linkem
