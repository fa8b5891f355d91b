/*
 * Starts, holds and stops the one engine of the process. engine_start stops the old engine, binds
 * the proxy ports, picks a relay and tries the QUIC tier, falling back to striped TCP when no QUIC
 * connection is made. Either tier ends up in run_tier, which starts the front ends and wraps
 * everything in a CorvaneHandle. The handle sits in a global slot, where the stop, reconnect and
 * statistics functions find it.
 */
#include "client/lib/engine.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>

#include "client/base/events.h"
#include "client/base/log.h"
#include "client/blocker/flight_blocker.h"
#include "client/fakeip/fakeip_table.h"
#include "client/lib/engine_runtime.h"
#include "client/pool/striped_tunnel.h"
#include "client/probe/pop_probe.h"
#include "client/proxy/front_ends.h"
#include "client/quic/quic_tunnel.h"

namespace corvane::client {

namespace {

// Ends the whole process, host program included. Callers of start_runtime can therefore rely on a
// started runtime and need no null check.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "[corvane-client] fatal: %s\n", what);
    std::abort();
}

std::shared_ptr<EngineRuntime> start_runtime() {
    auto runtime = std::make_shared<EngineRuntime>(2);
    if (!runtime->start()) fatal("cannot spawn the engine threads");
    return runtime;
}

// The texts are matched by position: SOCKS5, HTTP, then DNS, with the error, listening and stopped
// texts in that order inside each proxy's group.
FrontEndTexts striped_texts() {
    return {{"[corvane-client] SOCKS5 error: ", "[corvane-client] SOCKS5 0-RTT (TCP) proxy listening on ",
             "[corvane-client] SOCKS5 (TCP) listener stopped on "},
            {"[corvane-client] HTTP proxy error: ", "[corvane-client] HTTP/CONNECT 0-RTT (TCP) proxy listening on ",
             "[corvane-client] HTTP (TCP) listener stopped on "},
            "[corvane-client v3.2] FakeIP DNS error: "};
}

FrontEndTexts quic_texts() {
    return {{"[corvane-client v3] QUIC SOCKS5 error: ", "[corvane-client v3] SOCKS5 0-RTT (QUIC-BBR) listening on ",
             "[corvane-client v3] SOCKS5 listener stopped on "},
            {"[corvane-client v3] QUIC HTTP error: ", "[corvane-client v3] HTTP/CONNECT 0-RTT (QUIC-BBR) listening on ",
             "[corvane-client v3] HTTP listener stopped on "},
            "[corvane-client v3.2] FakeIP DNS error: "};
}

// What the front ends share, whichever tier carries their streams.
struct FrontEndShare {
    // The front ends and the handle hold the same blocker, which is how refusals reach
    // CorvaneHandle::stats.
    std::shared_ptr<FlightBlocker> blocker;
    std::shared_ptr<FakeIpTable> fakeip;
};

// Ends only when the front ends have returned and the tunnel reports itself stopped; this is the
// completion that CorvaneHandle::stop waits for.
asio::awaitable<void> serve_until_stopped(std::shared_ptr<Tunnel> tunnel, FrontEndAddresses at, FrontEndTexts texts,
                                          FrontEndContext ctx) {
    co_await run_front_ends(std::move(at), std::move(texts), std::move(ctx));
    co_await tunnel->wait_stopped();
}

// Runs the front ends over `tunnel` on the runtime's loop until the tier stops; the handle's
// completion is the end of that one task.
std::shared_ptr<CorvaneHandle> run_tier(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<Tunnel> tunnel,
                                        const ClientConfig& config, FrontEndTexts texts, FrontEndShare share) {
    // Copies pointers to the sockets already bound, so the ports stay held by the config until a
    // tier takes them up; a failed QUIC attempt never gets this far and leaves them for the
    // striped tier.
    FrontEndAddresses at{{config.socks_listen, config.socks_socket}, {config.http_listen, config.http_socket},
                         config.dns_listen};
    FrontEndContext ctx{tunnel, share.blocker, share.fakeip, config.request_timeout};
    auto completion = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = completion->get_future().share();
    // The completion handler ignores the exception and sets the promise either way; otherwise a
    // front end that threw would make stop() sit out its full wait.
    asio::co_spawn(asio::make_strand(runtime->io()),
                   serve_until_stopped(tunnel, std::move(at), std::move(texts), std::move(ctx)),
                   [completion](std::exception_ptr) { completion->set_value(); });
    return std::make_shared<CorvaneHandle>(std::move(runtime), std::move(tunnel), std::move(share.blocker), done);
}

// The striped tier: its front ends and carriers on two loop threads.
std::shared_ptr<CorvaneHandle> start_striped(const ClientConfig& config, FrontEndShare share) {
    PoolConfig pc{config.server, config.token, clamp_carriers(config.carriers), config.stripe};
    auto pool = CarrierPool::create(std::move(pc));
    auto runtime = start_runtime();
    // Name-lookup threads hold the loop while they post back.
    pool->start(runtime->io().get_executor(), std::weak_ptr<void>(std::shared_ptr<void>(runtime, &runtime->io())));
    auto tunnel = std::make_shared<StripedTunnel>(std::move(pool));
    return run_tier(std::move(runtime), std::move(tunnel), config, striped_texts(), std::move(share));
}

// Returns null when no connection is made, which tells the caller to use the other tier. It blocks
// the calling thread until the attempt has finished.
std::shared_ptr<CorvaneHandle> try_quic_tier(const ClientConfig& config, FrontEndShare share) {
    auto runtime = start_runtime();
    QuicClientOpts opts{config.server, config.servers, config.token};
    auto session = QuicSession::create(opts, config.quic_timings);
    // A placeholder, as the result needs a value before the try block; success and failure both
    // overwrite it.
    Result<QuicConnection> conn = make_error(ErrorCategory::Io, "not attempted");
    try {
        // The runtime's threads must already be running, since get() waits for work done on them.
        // It also rethrows what the coroutine threw, and the catch turns that into an ordinary
        // error so the fallback still happens.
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
        // Joins this attempt's threads before the striped tier creates a runtime of its own.
        runtime->stop_and_join();
        return nullptr;
    }
    // Installed before the start returns: the tier is ready, and a forced reconnect right
    // after the start finds the connection.
    session->set_initial_connection(std::move(*conn));
    session->spawn_supervisor(runtime->io().get_executor());
    auto tunnel = std::make_shared<QuicTunnel>(std::move(session));
    return run_tier(std::move(runtime), std::move(tunnel), config, quic_texts(), std::move(share));
}

}  // namespace

CorvaneHandle::CorvaneHandle(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<Tunnel> tunnel,
                             std::shared_ptr<FlightBlocker> blocker, std::shared_future<void> completion)
    : runtime_(std::move(runtime)), tunnel_(std::move(tunnel)), blocker_(std::move(blocker)),
      completion_(std::move(completion)) {}

// Dropping the last reference may block, as stop() waits for the tier and joins its threads.
CorvaneHandle::~CorvaneHandle() { stop(); }

// Fixed order: signal the tier (its front ends stop with it), give its connections time to
// close, then end the loop and join its threads. The listening sockets are closed when this
// returns.
void CorvaneHandle::stop() {
    // Held for the whole shutdown, so a second caller arriving meanwhile returns only once the
    // first has finished.
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    tunnel_->stop();
    // The outcome is not checked: after 1500 ms the loop is ended even if connections are still
    // closing.
    completion_.wait_for(kStopWait);
    runtime_->stop_and_join();
}

void CorvaneHandle::force_reconnect() { tunnel_->force_reconnect(); }

// The refusal count comes from the blocker and replaces whatever the tunnel put in that field.
PoolStats CorvaneHandle::stats() const {
    PoolStats s = tunnel_->stats();
    s.blocked_trackers = blocker_->blocked_count();
    return s;
}

std::shared_ptr<CorvaneHandle> start_client_background(ClientConfig config) {
    auto blocker = std::make_shared<FlightBlocker>(config.block_trackers);
    auto table = std::make_shared<FakeIpTable>();

    // Only a list goes through the race. "a:1,b:2" fills servers and empties server, which leads
    // into the block below; a single "a:1" skips both and is copied into servers at the end.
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
            // With no winner the first listed relay is used, so the order of the list decides.
            config.server = config.servers.front();
        }
    }
    if (config.servers.empty() && !config.server.empty()) config.servers = {config.server};

    FrontEndShare share{blocker, table};
    // Passes a copy of share, because the striped tier needs the same blocker and table if this
    // returns null.
    if (auto quic = try_quic_tier(config, share)) return quic;
    return start_striped(config, std::move(share));
}

namespace {
// Held through a whole start or stop, so these run one at a time. It is not recursive and events
// are emitted under it, which is why an event callback must not start or stop the engine. Where
// both locks are needed, this one is taken before g_slot_mu.
std::mutex g_start_lock;
// Guards just the pointer below. It is not held during a start or while an old engine stops, so
// statistics can be read meanwhile.
std::mutex g_slot_mu;
std::shared_ptr<CorvaneHandle> g_slot;

// Empties the slot and hands the engine to the caller, who can then stop it without holding
// g_slot_mu.
std::shared_ptr<CorvaneHandle> take_slot() {
    std::lock_guard lock(g_slot_mu);
    return std::exchange(g_slot, nullptr);
}
}  // namespace

namespace {
// The port of a listen address "host:port"; 0 when there is none.
uint16_t port_of(const std::string& address) {
    // Searches from the end so that the colons of an IPv6 host are passed over: "[::1]:1080" gives
    // 1080.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    unsigned long port = std::strtoul(address.c_str() + colon + 1, nullptr, 10);
    return port <= 65535 ? uint16_t(port) : 0;
}

// Binds both proxy ports; on failure logs the listener's error line and binds neither.
bool bind_proxy_ports(ClientConfig& config) {
    // Returns true for an empty address too, as no listener is wanted then; the socket pointer
    // stays null.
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
    // If SOCKS5 was bound and HTTP was not, this lets go of the SOCKS5 port again.
    config.socks_socket.reset();
    config.http_socket.reset();
    return false;
}
}  // namespace

int32_t engine_start(ClientConfig config) {
    std::lock_guard start(g_start_lock);
    // The old engine must go first, since its listening sockets may hold the very ports about to
    // be bound. A bind failure below therefore leaves no engine, not the old one.
    if (auto old = take_slot()) {
        old->stop();
        emit_event(event::stopped());
    }
    emit_event(event::starting());
    // Ports first: nothing else is started when one is taken.
    if (!bind_proxy_ports(config)) return kStartPortUnavailable;
    auto handle = start_client_background(std::move(config));
    std::shared_ptr<CorvaneHandle> previous;
    {
        // The engine becomes visible to the other functions only here; until then statistics read
        // "{}" and a forced reconnect does nothing.
        std::lock_guard lock(g_slot_mu);
        previous = std::exchange(g_slot, handle);
    }
    if (previous) previous->stop();
    return 0;
}

// The stopped event is sent only if there was an engine, and after its threads have been joined.
void engine_stop() {
    std::lock_guard start(g_start_lock);
    if (auto old = take_slot()) {
        old->stop();
        emit_event(event::stopped());
    }
}

// Keeps g_slot_mu during the call, so the engine cannot be taken out of the slot and stopped
// halfway through.
void engine_force_reconnect() {
    std::lock_guard lock(g_slot_mu);
    if (g_slot) g_slot->force_reconnect();
}

std::string engine_stats_json() {
    std::lock_guard lock(g_slot_mu);
    if (!g_slot) return kEmptyJson;
    return stats_to_json(g_slot->stats());
}

// The returned pointer shares ownership, so the handle outlives a later engine_stop, though it is
// then a stopped one.
std::shared_ptr<CorvaneHandle> engine_current() {
    std::lock_guard lock(g_slot_mu);
    return g_slot;
}

}  // namespace corvane::client
