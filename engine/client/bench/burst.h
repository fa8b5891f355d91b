// The burst benchmark: six pages fetched at once with curl, directly and through a SOCKS5 proxy.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "client/lib/reports.h"

namespace corvane::client {

struct BenchOrigin {
    std::string name;
    std::string url;
};

const std::vector<BenchOrigin>& default_bench_origins();

struct BurstResult {
    double wall_secs = 0;
    std::vector<std::optional<double>> times;  // one per origin, in table order
};

// Absent proxy means direct, bypassing every proxy setting.
BurstResult run_burst(const std::optional<std::string>& socks_proxy, const std::vector<BenchOrigin>& origins);

// Proxied burst first, then the direct one.
BenchReport run_live_benchmark(const std::string& socks_proxy,
                               const std::vector<BenchOrigin>& origins = default_bench_origins());

// Combine two bursts into the report (pure; exposed for tests).
BenchReport make_bench_report(const std::vector<BenchOrigin>& origins, const BurstResult& proxied,
                              const BurstResult& direct);

// One curl run; nullopt when it cannot start, fails, or prints no number.
std::optional<double> fetch_time_with_curl(const std::vector<std::string>& args);

}  // namespace corvane::client
