// The process-wide engine: start-up, the running handle, stop.
#pragma once
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/lib/client_config.h"
#include "client/base/reports.h"

namespace corvane::client {

class FlightBlocker;
class EngineRuntime;
class Tunnel;

inline constexpr auto kStopWait = std::chrono::milliseconds(1500);

// A running tier with its front ends, whichever tier it is.
class CorvaneHandle {
public:
    // `completion` is ready once the front ends have ended and the tier has stopped.
    CorvaneHandle(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<Tunnel> tunnel,
                  std::shared_ptr<FlightBlocker> blocker, std::shared_future<void> completion);
    ~CorvaneHandle();

    // Bounded; the tier's threads are joined and its listening sockets closed when it returns.
    // Later calls return at once.
    void stop();
    PoolStats stats() const;
    void force_reconnect();

    const std::shared_ptr<Tunnel>& tunnel() const { return tunnel_; }

private:
    // Declared first: the loop outlives everything that uses it.
    std::shared_ptr<EngineRuntime> runtime_;
    std::shared_ptr<Tunnel> tunnel_;
    std::shared_ptr<FlightBlocker> blocker_;
    std::shared_future<void> completion_;
    std::mutex stop_mu_;
    bool stopped_ = false;
};

// Blocks for the race and the QUIC attempt, then returns the running engine.
std::shared_ptr<CorvaneHandle> start_client_background(ClientConfig config);

// engine_start results (also those of corvane_start).
inline constexpr int32_t kStartOk = 0;
inline constexpr int32_t kStartBadArguments = -1;
inline constexpr int32_t kStartPortUnavailable = -2;

// The process-wide slot, as the C functions use it. A proxy port that cannot be bound fails
// the start (kStartPortUnavailable) with nothing left running.
int32_t engine_start(ClientConfig config);
void engine_stop();
void engine_force_reconnect();
std::string engine_stats_json();
// The running handle, for in-process tests.
std::shared_ptr<CorvaneHandle> engine_current();

}  // namespace corvane::client
