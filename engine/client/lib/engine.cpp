#include "client/lib/engine.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/blocker/flight_blocker.h"
#include "client/lib/log.h"
#include "client/lib/shutdown_signal.h"
#include "client/pool/carrier_pool.h"
#include "client/proxy/front_ends.h"

namespace corvane::client {

// The striped tier's executor: no threads of its own, driven by exactly two engine threads.
struct StripedRuntime {
    asio::io_context io{2};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::atomic<int> listeners_running{0};
};

namespace {

constexpr std::string_view kQuicUnavailable = "QUIC tier is not available in this build";

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "[corvane-client] fatal: %s\n", what);
    std::abort();
}

template <class Fn>
void spawn_thread(Fn fn) {
    try {
        std::thread(std::move(fn)).detach();
    } catch (...) {
        fatal("cannot spawn an engine thread");
    }
}

std::shared_ptr<CorvaneHandle> start_striped(const ClientConfig& config, std::shared_ptr<FlightBlocker> blocker) {
    PoolConfig pc{config.server, config.token, clamp_carriers(config.carriers), config.stripe};
    auto pool = CarrierPool::create(std::move(pc));
    auto runtime = std::make_shared<StripedRuntime>();
    asio::any_io_executor ex = runtime->io.get_executor();
    pool->start(ex, std::weak_ptr<void>(std::shared_ptr<void>(runtime, &runtime->io)));
    auto shutdown = std::make_shared<ShutdownSignal>();

    // Both threads leave the executor once the signal is closed and every listener has ended.
    std::weak_ptr<StripedRuntime> weak_rt = runtime;
    auto stop_when_idle = [weak_rt, shutdown] {
        if (auto rt = weak_rt.lock())
            if (shutdown->closed() && rt->listeners_running.load() == 0) rt->io.stop();
    };
    auto spawn_listener = [&](auto task) {
        runtime->listeners_running.fetch_add(1);
        asio::co_spawn(asio::make_strand(ex), std::move(task), [runtime_w = weak_rt, stop_when_idle](auto...) {
            if (auto rt = runtime_w.lock()) rt->listeners_running.fetch_sub(1);
            stop_when_idle();
        });
    };
    if (!config.socks_listen.empty())
        spawn_listener(run_socks5_proxy(config.socks_listen, ex, pool, blocker, shutdown));
    if (!config.http_listen.empty())
        spawn_listener(run_http_proxy(config.http_listen, ex, pool, blocker, shutdown));
    shutdown->on_close(stop_when_idle);

    auto completion = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = completion->get_future().share();
    spawn_thread([runtime, completion] {  // thread A
        runtime->io.run();
        completion->set_value();
    });
    spawn_thread([runtime] { runtime->io.run(); });  // thread B
    return std::make_shared<CorvaneHandle>(pool, std::move(blocker), shutdown, done);
}

}  // namespace

CorvaneHandle::CorvaneHandle(std::shared_ptr<CarrierPool> pool, std::shared_ptr<FlightBlocker> blocker,
                             std::shared_ptr<ShutdownSignal> shutdown, std::shared_future<void> completion)
    : pool_(std::move(pool)), blocker_(std::move(blocker)), shutdown_(std::move(shutdown)),
      completion_(std::move(completion)) {}

CorvaneHandle::~CorvaneHandle() = default;

void CorvaneHandle::stop() {
    pool_->shutdown();
    shutdown_->close();
    std::lock_guard lock(completion_mu_);
    if (!completion_) return;
    completion_->wait_for(kStopWait);
    completion_.reset();
}

PoolStats CorvaneHandle::stats() const {
    PoolStats s = pool_->stats();
    s.blocked_trackers = blocker_->blocked_count();
    return s;
}

std::shared_ptr<CorvaneHandle> start_client_background(ClientConfig config) {
    auto blocker = std::make_shared<FlightBlocker>(config.block_trackers);

    if (config.servers.empty() && config.server.find(',') != std::string::npos) {
        config.servers = split_relay_list(config.server);
        config.server.clear();
    }
    if (config.server.empty() && !config.servers.empty()) config.server = config.servers.front();
    if (config.servers.empty() && !config.server.empty()) config.servers = {config.server};

    log_line(std::string("[corvane-client v3] Tier-1 QUIC UDP unavailable (") + std::string(kQuicUnavailable) +
             ") \xE2\x80\x94 falling back to Tier-2 Striped TCP...");
    return start_striped(config, std::move(blocker));
}

namespace {
std::mutex g_start_lock;
std::mutex g_slot_mu;
std::shared_ptr<CorvaneHandle> g_slot;

std::shared_ptr<CorvaneHandle> take_slot() {
    std::lock_guard lock(g_slot_mu);
    return std::exchange(g_slot, nullptr);
}
}  // namespace

int32_t engine_start(ClientConfig config) {
    std::lock_guard start(g_start_lock);
    if (auto old = take_slot()) old->stop();
    auto handle = start_client_background(std::move(config));
    std::shared_ptr<CorvaneHandle> previous;
    {
        std::lock_guard lock(g_slot_mu);
        previous = std::exchange(g_slot, handle);
    }
    if (previous) previous->stop();
    return 0;
}

void engine_stop() {
    std::lock_guard start(g_start_lock);
    if (auto old = take_slot()) old->stop();
}

void engine_force_reconnect() {
    std::lock_guard lock(g_slot_mu);
    if (g_slot) g_slot->force_reconnect();
}

std::string engine_stats_json() {
    std::lock_guard lock(g_slot_mu);
    if (!g_slot) return kEmptyJson;
    return stats_to_json(g_slot->stats());
}

std::shared_ptr<CorvaneHandle> engine_current() {
    std::lock_guard lock(g_slot_mu);
    return g_slot;
}

}  // namespace corvane::client
