#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/quic/quic_config.h"

namespace corvane::client {

struct ClientConfig {
    std::string server;                // one address, or a comma-separated list
    std::vector<std::string> servers;  // candidates for racing
    std::string token;
    std::string socks_listen;  // empty: no listener
    std::string http_listen;
    std::string dns_listen;
    uint64_t carriers = 4;
    bool stripe = true;
    bool block_trackers = false;
    // Supervisor and race timings; tests shorten them, the defaults are the product's.
    QuicTimings quic_timings;
};

// Split a comma-separated relay text into trimmed, non-empty candidates (order kept).
std::vector<std::string> split_relay_list(const std::string& text);

// Carrier count as the pool accepts it: 0 becomes 1, above 32 becomes 32.
uint32_t clamp_carriers(uint64_t requested);

}  // namespace corvane::client
