// The burst benchmark as asked for in an options JSON object, and its result as JSON text.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "client/bench/burst.h"
#include "core/result.h"

namespace corvane::client {

enum class BenchMode { Both, Proxied, Direct };

struct BenchRequest {
    BenchMode mode = BenchMode::Both;
    std::optional<std::string> socks;  // present whenever the mode uses the proxy
    BurstOptions burst;
};

inline constexpr double kMaxBenchTimeSecs = 600;

// Keys: "socks", "mode", "origins" or "origins_file" (the path of a file of "URL [name]" lines),
// "max_time", "cacert", "resolve". Anything else, a value of the wrong type, or a value curl
// could read as an option of its own is an error.
Result<BenchRequest> parse_bench_options(std::string_view json);

// curl's --resolve entry HOST:PORT:ADDR; ADDR is an IPv6 address when in brackets.
Result<Unit> check_resolve_entry(std::string_view entry);

// Runs the bursts (blocks) and returns the report JSON: the two-burst report for Both,
// a single-burst document otherwise.
std::string run_bench_request(const BenchRequest& request);

}  // namespace corvane::client
