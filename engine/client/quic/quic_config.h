// Where the QUIC tier finds its relay's name and trust anchors, and the timings of its
// supervisor (tests shorten them; the defaults are the product's).
#pragma once
#include <chrono>
#include <string>

#include "client/quic/transport/quic_transport.h"

namespace corvane::client {

inline constexpr uint64_t kCloseShutdown = 0;
inline constexpr uint64_t kCloseProbe = 0;
inline constexpr uint64_t kCloseStreamFailure = 3;
inline constexpr uint64_t kCloseWakeReconnect = 4;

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

// Relay server name and CA file: build settings, overridden by CORVANE_RELAY_SERVER_NAME
// and CORVANE_RELAY_CA_FILE. Certificates are always verified.
quic::ClientSettings build_quic_client_config(bool tune_udp_buffers);

}  // namespace corvane::client
