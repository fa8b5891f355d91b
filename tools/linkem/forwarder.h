// Copies IP packets between the cabin and ground TUN devices through two LinkModels.
#pragma once
#include <csignal>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "linkem/link_model.h"
#include "linkem/netns.h"

namespace corvane::linkem {

struct ForwardCounters {
    LinkCounters link;
    uint64_t write_errors = 0;  // the receiving stack refused a packet
};

class Forwarder {
public:
    Forwarder(Fd cabin_tun, Fd ground_tun, const DirectionSettings& down, const DirectionSettings& up,
              uint64_t seed);
    // Runs until *stop becomes non-zero (set from a signal handler). The caller
    // blocks the stopping signals; they are let through only while waiting.
    Result<Unit> run(const volatile std::sig_atomic_t* stop, const sigset_t& wait_mask);

    ForwardCounters down_counters() const { return {down_.model.counters(), down_.write_errors}; }
    ForwardCounters up_counters() const { return {up_.model.counters(), up_.write_errors}; }

private:
    struct Path {
        LinkModel model;
        int from = -1, to = -1;
        std::unordered_map<uint64_t, std::vector<uint8_t>> in_flight;  // payload by id
        uint64_t write_errors = 0;
        Path(const DirectionSettings& s, uint64_t seed) : model(s, seed) {}
    };
    Result<Unit> read_from(Path& p);
    void release_ready(Path& p, Nanos now);

    Fd cabin_, ground_;
    Path down_, up_;
    std::vector<Departure> ready_;
    std::vector<uint8_t> buf_;
    std::vector<std::vector<uint8_t>> spare_;  // reused payload buffers
};

Nanos monotonic_now();
std::string format_counters(const char* label, const ForwardCounters& c);

}  // namespace corvane::linkem
