// The burst benchmark: a few pages (six public ones by default) fetched at once with curl,
// directly and through a SOCKS5 proxy.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "client/base/reports.h"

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

struct BurstOptions {
    std::vector<BenchOrigin> origins = default_bench_origins();
    double max_time_secs = 12;            // curl's --max-time
    std::vector<std::string> extra_args;  // curl arguments placed just before the URL
};

// Absent proxy means direct, bypassing every proxy setting.
BurstResult run_burst(const std::optional<std::string>& socks_proxy, const BurstOptions& options);
BurstResult run_burst(const std::optional<std::string>& socks_proxy, const std::vector<BenchOrigin>& origins);

// Proxied burst first, then the direct one.
BenchReport run_live_benchmark(const std::string& socks_proxy, const BurstOptions& options);
BenchReport run_live_benchmark(const std::string& socks_proxy,
                               const std::vector<BenchOrigin>& origins = default_bench_origins());

// Combine two bursts into the report (pure; exposed for tests).
BenchReport make_bench_report(const std::vector<BenchOrigin>& origins, const BurstResult& proxied,
                              const BurstResult& direct);

// One burst on its own (pure; exposed for tests). `mode` is "proxied" or "direct".
BurstReport make_burst_report(const std::string& mode, const std::vector<BenchOrigin>& origins,
                              const BurstResult& burst);

// Whole seconds without a fraction ("12"), others in the shortest plain decimal form ("2.5").
std::string format_max_time(double secs);

// One curl run; nullopt when it cannot start, fails, or prints no number.
std::optional<double> fetch_time_with_curl(const std::vector<std::string>& args);

}  // namespace corvane::client
