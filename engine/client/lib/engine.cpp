#include "client/lib/engine.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>

#include "client/base/events.h"
#include "client/blocker/flight_blocker.h"
#include "client/base/async_sleep.h"
#include "client/lib/engine_runtime.h"
#include "client/base/log.h"
#include "client/base/shutdown_signal.h"
#include "net/async_queue.h"
#include "client/pool/carrier_pool.h"
#include "client/probe/pop_probe.h"
#include "client/proxy/front_ends.h"
#include "client/proxy/request_reader.h"
#include "client/fakeip/fakeip_dns.h"
#include "client/quic/quic_front_ends.h"
#include "client/quic/quic_session.h"

#include <asio/use_future.hpp>

namespace corvane::client {

namespace {

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "[corvane-client] fatal: %s\n", what);
    std::abort();
}

std::shared_ptr<EngineRuntime> start_runtime() {
    auto runtime = std::make_shared<EngineRuntime>(2);
    if (!runtime->start()) fatal("cannot spawn the engine threads");
    return runtime;
}

// The striped tier: its listeners and carriers on two loop threads.
std::shared_ptr<CorvaneHandle> start_striped(const ClientConfig& config, std::shared_ptr<FlightBlocker> blocker) {
    PoolConfig pc{config.server, config.token, clamp_carriers(config.carriers), config.stripe};
    auto pool = CarrierPool::create(std::move(pc));
    auto runtime = start_runtime();
    asio::any_io_executor ex = runtime->io().get_executor();
    // Name-lookup threads hold the loop while they post back.
    pool->start(ex, std::weak_ptr<void>(std::shared_ptr<void>(runtime, &runtime->io())));
    auto shutdown = std::make_shared<ShutdownSignal>();

    // Done once the signal is closed and every listener has ended.
    struct Listeners {
        std::atomic<int> running{0};
        std::promise<void> ended;
        std::atomic<bool> reported{false};
    };
    auto listeners = std::make_shared<Listeners>();
    std::shared_future<void> done = listeners->ended.get_future().share();
    auto report_when_idle = [listeners, shutdown] {
        if (shutdown->closed() && listeners->running.load() == 0 && !listeners->reported.exchange(true))
            listeners->ended.set_value();
    };
    auto spawn_listener = [&](auto task) {
        listeners->running.fetch_add(1);
        asio::co_spawn(asio::make_strand(ex), std::move(task), [listeners, report_when_idle](auto...) {
            listeners->running.fetch_sub(1);
            report_when_idle();
        });
    };
    if (!config.socks_listen.empty())
        spawn_listener(run_socks5_proxy({config.socks_listen, config.socks_socket}, pool, blocker, shutdown));
    if (!config.http_listen.empty())
        spawn_listener(run_http_proxy({config.http_listen, config.http_socket}, pool, blocker, shutdown));
    shutdown->on_close(report_when_idle);
    return std::make_shared<CorvaneHandle>(std::move(runtime), pool, std::move(blocker), shutdown, done);
}

// Waits for a listener's end, at most `limit`.
asio::awaitable<void> wait_done(std::shared_ptr<net::AsyncQueue<char>> done, std::chrono::milliseconds limit) {
    auto timer_task = [done, limit]() -> asio::awaitable<void> {
        co_await sleep_for(limit);
        done->close();
    };
    asio::co_spawn(co_await asio::this_coro::executor, std::move(timer_task), asio::detached);
    co_await done->receive();
}

asio::awaitable<void> quic_tier_main(std::shared_ptr<QuicSession> session, ClientConfig config) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    session->spawn_supervisor(ex);
    if (!config.dns_listen.empty()) {
        auto dns = [addr = config.dns_listen, table = session->fakeip(), blocker = session->blocker()]()
            -> asio::awaitable<void> {
            Error e = co_await run_fakeip_dns(addr, table, blocker);
            log_line("[corvane-client v3.2] FakeIP DNS error: " + e.message);
        };
        asio::co_spawn(asio::make_strand(ex), std::move(dns), asio::detached);
    }
    std::vector<std::shared_ptr<net::AsyncQueue<char>>> listeners;
    auto spawn_listener = [&](asio::awaitable<Result<Unit>> task) {
        auto done = std::make_shared<net::AsyncQueue<char>>(1);
        listeners.push_back(done);
        asio::co_spawn(asio::make_strand(ex), std::move(task), [done](auto...) { done->close(); });
    };
    if (!config.socks_listen.empty())
        spawn_listener(run_quic_socks5({config.socks_listen, config.socks_socket}, session));
    if (!config.http_listen.empty()) spawn_listener(run_quic_http({config.http_listen, config.http_socket}, session));
    co_await session->wait_stopped();
    for (auto& done : listeners) co_await wait_done(done, kListenerStopWait);
}

std::shared_ptr<CorvaneHandle> try_quic_tier(const ClientConfig& config, std::shared_ptr<FlightBlocker> blocker,
                                             std::shared_ptr<FakeIpTable> table) {
    auto runtime = start_runtime();
    QuicClientOpts opts{config.server, config.servers, config.token};
    auto session = QuicSession::create(opts, blocker, table, config.quic_timings);
    Result<QuicConnection> conn = make_error(ErrorCategory::Io, "not attempted");
    try {
        conn = asio::co_spawn(runtime->io(), session->connect_once(config.quic_timings.first_connect),
                              asio::use_future)
                   .get();
    } catch (const std::exception& e) {
        conn = make_error(ErrorCategory::Io, e.what());
    }
    if (!conn) {
        // A refused token is told now; the striped tier is tried all the same.
        if (conn.error().category == ErrorCategory::Auth) session->report_failure(config.server, conn.error());
        log_line("[corvane-client v3] Tier-1 QUIC UDP unavailable (" + conn.error().message +
                 ") \xE2\x80\x94 falling back to Tier-2 Striped TCP...");
        runtime->stop_and_join();
        return nullptr;
    }
    // Installed before the start returns: the tier is ready, and a forced reconnect right
    // after the start finds the connection.
    session->set_initial_connection(std::move(*conn));
    auto completion = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = completion->get_future().share();
    auto tier = [session, config]() mutable -> asio::awaitable<void> {
        co_await quic_tier_main(session, config);
        co_await sleep_for(kRuntimeDrain);  // lets the closing packets leave
    };
    asio::co_spawn(runtime->io(), std::move(tier), [completion](std::exception_ptr) { completion->set_value(); });
    return std::make_shared<CorvaneHandle>(std::move(runtime), session, done);
}

}  // namespace

CorvaneHandle::CorvaneHandle(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<QuicSession> session,
                             std::shared_future<void> completion)
    : runtime_(std::move(runtime)), session_(std::move(session)), completion_(std::move(completion)) {}

CorvaneHandle::CorvaneHandle(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<CarrierPool> pool,
                             std::shared_ptr<FlightBlocker> blocker, std::shared_ptr<ShutdownSignal> shutdown,
                             std::shared_future<void> completion)
    : runtime_(std::move(runtime)), pool_(std::move(pool)), blocker_(std::move(blocker)),
      shutdown_(std::move(shutdown)), completion_(std::move(completion)) {}

CorvaneHandle::~CorvaneHandle() { stop(); }

// Fixed order: signal the tier, give its listeners and connections time to close, then end the
// loop and join its threads. The listening sockets are closed when this returns.
void CorvaneHandle::stop() {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    if (session_) {
        session_->shutdown();
    } else {
        pool_->shutdown();
        shutdown_->close();
    }
    completion_.wait_for(kStopWait);
    runtime_->stop_and_join();
}

void CorvaneHandle::force_reconnect() {
    if (session_) session_->force_reconnect();
}

PoolStats CorvaneHandle::stats() const {
    if (session_) return session_->stats();
    PoolStats s = pool_->stats();
    s.blocked_trackers = blocker_->blocked_count();
    return s;
}

std::shared_ptr<CorvaneHandle> start_client_background(ClientConfig config) {
    auto blocker = std::make_shared<FlightBlocker>(config.block_trackers);
    auto table = std::make_shared<FakeIpTable>();

    if (config.servers.empty() && config.server.find(',') != std::string::npos) {
        config.servers = split_relay_list(config.server);
        config.server.clear();
    }
    if (config.server.empty() && !config.servers.empty()) {
        if (auto best = select_fastest_pop(config.servers, config.quic_timings.startup_race)) {
            log_line("[corvane-client v3.2] Auto-selected fastest PoP: " + best->pop + " (" + best->transport + " @ " +
                     std::to_string(best->ok ? best->latency_ms : 0) + "ms)");
            config.server = best->pop;
        } else {
            config.server = config.servers.front();
        }
    }
    if (config.servers.empty() && !config.server.empty()) config.servers = {config.server};

    if (auto quic = try_quic_tier(config, blocker, table)) return quic;
    table.reset();  // the striped tier starts no DNS listener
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

namespace {
// The port of a listen address "host:port"; 0 when there is none.
uint16_t port_of(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    unsigned long port = std::strtoul(address.c_str() + colon + 1, nullptr, 10);
    return port <= 65535 ? uint16_t(port) : 0;
}

// Binds both proxy ports; on failure logs the listener's error line and binds neither.
bool bind_proxy_ports(ClientConfig& config) {
    auto bind_one = [](const std::string& address, const char* error_prefix, std::shared_ptr<ListenSocket>& out) {
        if (address.empty()) return true;
        auto bound = ListenSocket::bind(address);
        if (!bound) {
            log_line(error_prefix + bound.error().message);
            emit_event(event::listen_failed(port_of(address), bound.error().message));
            return false;
        }
        out = *bound;
        return true;
    };
    if (bind_one(config.socks_listen, "[corvane-client] SOCKS5 error: ", config.socks_socket) &&
        bind_one(config.http_listen, "[corvane-client] HTTP proxy error: ", config.http_socket))
        return true;
    config.socks_socket.reset();
    config.http_socket.reset();
    return false;
}
}  // namespace

int32_t engine_start(ClientConfig config) {
    std::lock_guard start(g_start_lock);
    if (auto old = take_slot()) {
        old->stop();
        emit_event(event::stopped());
    }
    emit_event(event::starting());
    // Ports first: nothing else is started when one is taken.
    if (!bind_proxy_ports(config)) return kStartPortUnavailable;
    set_request_timeout(config.request_timeout);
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
    if (auto old = take_slot()) {
        old->stop();
        emit_event(event::stopped());
    }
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
