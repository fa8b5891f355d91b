#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/corvane.h"
#include "client/proxy/listen_socket.h"
#include "client/quic_settings/quic_timings.h"

namespace corvane::client {

struct ClientConfig {
    std::string server;                // one address, or a comma-separated list
    std::vector<std::string> servers;  // candidates for racing
    std::string token;
    std::string socks_listen;  // empty: no listener
    std::string http_listen;
    std::string dns_listen;
    uint64_t carriers = CORVANE_DEFAULT_CARRIERS;
    bool stripe = true;
    bool block_trackers = false;
    // Supervisor and race timings; tests shorten them, the defaults are the product's.
    QuicTimings quic_timings;
    // A local connection that has not completed its SOCKS5 or HTTP request by then is closed.
    std::chrono::milliseconds request_timeout{30'000};
    // Bound by engine_start before anything else starts (set there, not by callers).
    std::shared_ptr<ListenSocket> socks_socket;
    std::shared_ptr<ListenSocket> http_socket;
};

// Split a comma-separated relay text into trimmed, non-empty candidates (order kept).
std::vector<std::string> split_relay_list(const std::string& text);

// Carrier count as the pool accepts it: 0 becomes 1, above 32 becomes 32.
uint32_t clamp_carriers(uint64_t requested);

}  // namespace corvane::client
