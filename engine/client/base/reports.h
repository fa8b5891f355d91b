// The JSON documents the engine hands across its C interface.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::client {

struct PoolStats {
    std::string transport;
    std::string active_server;
    uint64_t target_carriers = 0;
    uint64_t warm_carriers = 0;
    uint64_t avg_rtt_ms = 0;
    uint64_t total_streams = 0;  // opened since start
    uint64_t tx_bytes = 0;
    uint64_t rx_bytes = 0;
    uint64_t blocked_trackers = 0;
    uint64_t open_streams = 0;  // open now; after the keys callers have always had
    // What the tier can do for traffic: "starting", "ready", "reconnecting", "auth_refused",
    // "relay_unreachable" (the state the events report).
    std::string state;
};

struct OriginResult {
    std::string name;
    std::string url;
    std::optional<double> raw_secs;
    std::optional<double> corvane_secs;
    std::optional<double> speedup;
};

struct BenchReport {
    double raw_burst_secs = 0;
    double corvane_burst_secs = 0;
    uint64_t raw_failures = 0;
    uint64_t corvane_failures = 0;
    double burst_speedup = 1.0;
    std::vector<OriginResult> origins;
};

struct OriginTime {
    std::string name;
    std::string url;
    std::optional<double> secs;
};

// One burst on its own, proxied or direct.
struct BurstReport {
    std::string mode;
    double burst_secs = 0;
    uint64_t failures = 0;
    std::vector<OriginTime> origins;
};

inline constexpr const char* kEmptyJson = "{}";

// Compact, keys in field order; "{}" if serialisation fails.
std::string stats_to_json(const PoolStats& s);
std::string bench_to_json(const BenchReport& r);
std::string burst_to_json(const BurstReport& r);
// {"error":message}
std::string error_to_json(const std::string& message);

// Multiply by 10^n, round half away from zero, divide back.
double round_to(double v, int decimals);

}  // namespace corvane::client
