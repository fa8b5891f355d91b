// Where the QUIC tier finds its relay's name and trust anchors, and its close codes.
#pragma once
#include <chrono>
#include <string>

#include "client/quic_settings/quic_timings.h"
#include "net/quic/quic_transport.h"

namespace corvane::client {

inline constexpr uint64_t kCloseShutdown = 0;
inline constexpr uint64_t kCloseProbe = 0;
inline constexpr uint64_t kCloseStreamFailure = 3;
inline constexpr uint64_t kCloseWakeReconnect = 4;
// Stream reset code: the local program left or failed mid-stream.
inline constexpr uint64_t kStreamAbandoned = 0;

// Relay server name and CA file: build settings, overridden by CORVANE_RELAY_SERVER_NAME
// and CORVANE_RELAY_CA_FILE. Certificates are always verified.
quic::ClientSettings build_quic_client_config(bool tune_udp_buffers);

}  // namespace corvane::client
