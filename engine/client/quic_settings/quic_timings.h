// The timings of the QUIC tier's race and supervisor (tests shorten them; the defaults are
// the product's).
#pragma once
#include <chrono>
#include <cstdint>

namespace corvane::client {

struct QuicTimings {
    std::chrono::milliseconds startup_race{4000};
    std::chrono::milliseconds handoff_check{600000};
    std::chrono::milliseconds handoff_race{3500};
    std::chrono::milliseconds reconnect_race{6500};
    std::chrono::milliseconds handoff_connect{5000};
    std::chrono::milliseconds reconnect_connect{12000};
    std::chrono::milliseconds first_connect{7000};
    uint64_t handoff_margin_ms = 60;  // a rival must be this much faster to take over
};

}  // namespace corvane::client
