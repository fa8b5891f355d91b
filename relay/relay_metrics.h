// The relay's Prometheus metrics on a loopback address: what its load report has, refusals by
// reason, budgets in use, and the fleet's figures (revocation list age, heartbeat failures).
// Read at each scrape; no per-token or per-user labels.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "relay/relay_load.h"

namespace corvane::relay {

struct RelaySources {
    std::shared_ptr<RelayLoad> load;
    std::function<size_t()> sessions;
    // Seconds since the last revocation page (-1: none yet), heartbeats failed; null: no fleet.
    std::function<int64_t()> feed_age_seconds;
    std::function<uint64_t()> heartbeat_failures;
};

class RelayMetrics {
public:
    // `address`: "ADDR:PORT" (the library's civetweb listener).
    static Result<std::unique_ptr<RelayMetrics>> start(const std::string& address, RelaySources sources);
    virtual ~RelayMetrics() = default;
};

}  // namespace corvane::relay
