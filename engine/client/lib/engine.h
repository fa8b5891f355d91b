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

class CarrierPool;
class FlightBlocker;
class ShutdownSignal;
class EngineRuntime;

inline constexpr auto kStopWait = std::chrono::milliseconds(1500);
inline constexpr auto kListenerStopWait = std::chrono::milliseconds(400);
inline constexpr auto kRuntimeDrain = std::chrono::milliseconds(250);

class QuicSession;

class CorvaneHandle {
public:
    // Striped form.
    CorvaneHandle(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<CarrierPool> pool,
                  std::shared_ptr<FlightBlocker> blocker, std::shared_ptr<ShutdownSignal> shutdown,
                  std::shared_future<void> completion);
    // QUIC form.
    CorvaneHandle(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<QuicSession> session,
                  std::shared_future<void> completion);
    ~CorvaneHandle();

    // Bounded; the tier's threads are joined and its listening sockets closed when it returns.
    // Later calls return at once.
    void stop();
    PoolStats stats() const;
    // Only the QUIC tier reconnects on demand.
    void force_reconnect();

    const std::shared_ptr<CarrierPool>& pool() const { return pool_; }
    const std::shared_ptr<QuicSession>& session() const { return session_; }

private:
    // Declared first: the loop outlives everything that uses it.
    std::shared_ptr<EngineRuntime> runtime_;
    std::shared_ptr<QuicSession> session_;
    std::shared_ptr<CarrierPool> pool_;
    std::shared_ptr<FlightBlocker> blocker_;
    std::shared_ptr<ShutdownSignal> shutdown_;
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
