/*
 * Keeps a logged-in QUIC connection to one of the configured relays and opens proxied streams on
 * it. connect_to() runs connect_and_login() against a time limit, and install() stores the relay's
 * name and the connection. supervise() waits for a close, a periodic check or a stop, and then
 * reconnects, moves to a faster relay or returns. open_proxy_stream() uses whichever connection is
 * current and closes it when a stream cannot be opened, which sends the supervisor back to
 * reconnecting. Once shutdown() has set stopped_, nothing here clears it.
 */
#include "client/quic/quic_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <mutex>

#include "client/base/async_sleep.h"
#include "client/base/blocking_job.h"
#include "client/base/log.h"
#include "net/async_queue.h"
#include "client/base/secure_random.h"
#include "client/base/resolve.h"
#include "client/probe/pop_probe.h"
#include "core/protocol/quic_login.h"

namespace corvane::client {

using namespace std::chrono_literals;

namespace {

// Reads exactly n bytes from a stream (less only on error or end).
asio::awaitable<Result<Bytes>> read_exact(quic::Stream& s, size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        auto r = co_await s.read_some(std::span<uint8_t>(out.data() + got, n - got));
        if (!r) co_return r.error();
        if (*r == 0) co_return make_error(ErrorCategory::Io, "stream ended early");
        got += *r;
    }
    co_return out;
}

enum class Wake { Closed, Timeout, Stopped };

// conn is held by value, so the connection object stays referenced until it closes, even after a
// handoff has replaced it in conn_.
asio::awaitable<void> push_when_closed(QuicConnection conn, std::shared_ptr<net::AsyncQueue<Wake>> q) {
    co_await conn->wait_closed();
    q->try_send(Wake::Closed);
}

// The sleep is not cancelled when another event wins. It runs out later and sends to a queue that
// is closed by then; q is shared so that it still exists.
asio::awaitable<void> push_after(std::chrono::milliseconds d, std::shared_ptr<net::AsyncQueue<Wake>> q) {
    co_await sleep_for(d);
    q->try_send(Wake::Timeout);
}

}  // namespace

// A lone server becomes a list of one, so the supervisor's tests for two or more servers skip
// racing. current_pop_ starts as opts_.server even when a list was given.
QuicSession::QuicSession(QuicClientOpts opts, QuicTimings timings) : opts_(std::move(opts)), timings_(timings) {
    if (opts_.servers.empty() && !opts_.server.empty()) opts_.servers = {opts_.server};
    current_pop_ = opts_.server;
}

// connect_to() and spawn_supervisor() call shared_from_this(), which needs the session to be owned
// by a shared_ptr.
std::shared_ptr<QuicSession> QuicSession::create(QuicClientOpts opts, QuicTimings timings) {
    return std::shared_ptr<QuicSession>(new QuicSession(std::move(opts), timings));
}

asio::awaitable<Result<QuicConnection>> QuicSession::connect_once(std::chrono::milliseconds limit) {
    std::string pop = current_pop();
    co_return co_await connect_to(std::move(pop), limit);
}

asio::awaitable<Result<QuicConnection>> QuicSession::connect_to(std::string pop, std::chrono::milliseconds limit) {
    // Everything, login included, runs under one time limit; the attempt runs as its own
    // task and is abandoned (its late result dropped) when the limit passes first.
    auto ex = co_await asio::this_coro::executor;
    using Outcome = std::optional<Result<QuicConnection>>;
    // Two slots, one for each task, so a refused try_send() means that the queue was closed, not
    // that it was full.
    auto q = std::make_shared<net::AsyncQueue<Outcome>>(2);
    auto self = shared_from_this();
    auto attempt = [self, pop, q]() -> asio::awaitable<void> {
        Result<QuicConnection> r = co_await self->connect_and_login(pop);
        // After a refused send nobody else will take the logged-in connection, so the task closes
        // it itself.
        if (!q->try_send(Outcome(r)) && r) (*r)->close(kCloseShutdown, "client shutdown");
    };
    auto timer = [q, limit]() -> asio::awaitable<void> {
        co_await sleep_for(limit);
        q->try_send(Outcome(std::nullopt));
    };
    // The lambdas are handed over uncalled: co_spawn keeps the function object, and with it the
    // captures, alive until the coroutine ends.
    asio::co_spawn(asio::make_strand(ex), std::move(attempt), asio::detached);
    asio::co_spawn(ex, std::move(timer), asio::detached);
    std::optional<Outcome> first = co_await q->receive();
    q->close();  // a result that arrives later is closed by its task
    // An empty outer optional means a closed queue, an empty inner one that the timer came first.
    // Both are reported as a time-out.
    if (!first || !*first) co_return make_error(ErrorCategory::Timeout, std::string(kErrQuicTimeout));
    Result<QuicConnection> r = std::move(**first);
    if (r) {
        log_line("[corvane-client v3.2] QUIC-BBR READY -> " + pop + " (rtt=" +
                 std::to_string(whole_ms((*r)->smoothed_rtt())) + "ms, init_cwnd=192KB, udp_buf=4MB)");
    }
    co_return r;
}

asio::awaitable<Result<QuicConnection>> QuicSession::connect_and_login(std::string pop) {
    std::optional<asio::ip::tcp::endpoint> literal = parse_literal_endpoint(pop);
    asio::ip::tcp::endpoint tcp_ep;
    if (literal) {
        tcp_ep = *literal;
    } else {
        auto job = [pop] { return resolve_blocking(pop); };
        std::shared_ptr<void> keepalive;  // the session's runtime outlives its own tasks
        auto r = co_await run_blocking<Result<asio::ip::tcp::endpoint>>(std::move(job), std::move(keepalive));
        if (!r) co_return r.error();
        tcp_ep = *r;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::endpoint ep(tcp_ep.address(), tcp_ep.port());
    quic::ClientSettings settings = build_quic_client_config(true);
    // The handshake is bounded by the caller's limit; give the transport a generous one.
    auto conn = co_await quic::connect(ex, ep, std::move(settings), std::chrono::milliseconds(60000));
    if (!conn) co_return make_error(ErrorCategory::Io, conn.error().message);
    auto stream = co_await (*conn)->open_bidi_stream();
    if (!stream) co_return stream.error();

    core::LoginNonce nonce{};
    secure_random(nonce.data(), nonce.size());
    Bytes login = core::build_login(as_bytes(opts_.token), nonce);
    auto wrote = co_await (*stream)->write_all(login);
    if (!wrote) {
        (*conn)->close(kCloseShutdown, "client shutdown");
        co_return make_error(ErrorCategory::Auth, wrote.error().message);
    }
    (*stream)->finish();
    auto answer = co_await read_exact(**stream, 2);
    if (!answer || std::string_view(reinterpret_cast<const char*>(answer->data()), 2) != core::kLoginOk) {
        // The relay's "NO" and its close race each other; either means the token was refused.
        bool refused = answer || (*conn)->close_reason().find(kRelayLoginRefused) != std::string::npos;
        (*conn)->close(kCloseShutdown, "client shutdown");
        // refused is true whenever an answer arrived, so getting here means the read failed and
        // answer.error() exists.
        if (!refused) co_return make_error(ErrorCategory::Io, answer.error().message);
        co_return make_error(ErrorCategory::Auth, std::string(kErrQuicAuthRejected));
    }
    // A relay that sends parity says so after its "OK"; an older one finishes the stream.
    auto rest = co_await read_exact(**stream, core::kLoginFecOffer.size());
    // A failed or short read leaves parity off and the login still succeeds.
    if (rest && std::equal(rest->begin(), rest->end(), core::kLoginFecOffer.begin())) (*conn)->enable_fec();
    co_return *conn;
}

QuicConnection QuicSession::current_conn() const {
    std::shared_lock lock(conn_mu_);
    return conn_;
}

std::string QuicSession::current_pop() {
    std::shared_lock lock(pop_mu_);
    return current_pop_;
}

// The name goes in first because set_initial_connection() reads current_pop() for its ready
// report; the other order would report the relay being left.
void QuicSession::install(std::string pop, QuicConnection conn) {
    {
        std::unique_lock lock(pop_mu_);
        current_pop_ = std::move(pop);
    }
    set_initial_connection(std::move(conn));
}

void QuicSession::set_initial_connection(QuicConnection conn) {
    {
        // Checked under the lock shutdown takes, so a connection is never installed after it.
        std::unique_lock lock(conn_mu_);
        if (!stopped()) {
            conn_ = std::move(conn);
            // Released early so that conn_mu_ is not held while pop_mu_ is taken and path_ is
            // told.
            lock.unlock();
            path_.ready(current_pop());
            return;
        }
    }
    if (conn) conn->close(kCloseShutdown, "client shutdown");
}

void QuicSession::report_failure(const std::string& pop, const Error& error) {
    // The category alone is not enough: a failed write of the login is also reported as Auth, but
    // with the transport's message, and counts as unreachable.
    if (error.category == ErrorCategory::Auth && error.message == kErrQuicAuthRejected)
        path_.auth_refused(pop);
    else
        path_.unreachable(pop, error.message);
}

void QuicSession::spawn_supervisor(asio::any_io_executor ex) {
    auto self = shared_from_this();
    asio::co_spawn(asio::make_strand(ex), [self] { return self->supervise(); }, asio::detached);
}

asio::awaitable<void> QuicSession::supervise() {
    auto ex = co_await asio::this_coro::executor;
    std::chrono::milliseconds backoff = 1s;
    ProbeContext probe_ctx{{}, std::make_shared<JobTracker>()};
    while (true) {
        if (stopped()) co_return;
        QuicConnection conn = current_conn();
        if (conn) {
            // Each round has its own queue, so a late event from an earlier round cannot wake this
            // one. Four slots are enough for the three possible events.
            auto q = std::make_shared<net::AsyncQueue<Wake>>(4);
            asio::co_spawn(ex, push_when_closed(conn, q), asio::detached);
            asio::co_spawn(ex, push_after(timings_.handoff_check, q), asio::detached);
            stop_signal_->on_close([q] { q->try_send(Wake::Stopped); });
            std::optional<Wake> wake = co_await q->receive();
            q->close();
            // shutdown() also closes the connection, so a Closed event alone does not mean
            // reconnect. stopped_ is set before either event is raised, which makes this test
            // reliable.
            if (stopped() || !wake || *wake == Wake::Stopped) co_return;
            if (*wake == Wake::Closed) {
                log_line("[corvane-client v3.2] QUIC connection closed (" + conn->close_reason() +
                         ") \xE2\x80\x94 re-racing PoPs...");
                path_.reconnecting(conn->close_reason());
                std::unique_lock lock(conn_mu_);
                // Another connection may have been installed since this round took its copy, and
                // that one must stay.
                if (conn_ == conn) conn_.reset();
                continue;  // step 1 finds no connection and reconnects
            }
            // Mid-flight hand-off check.
            if (opts_.servers.size() < 2) continue;
            std::string p = current_pop();
            uint64_t r = whole_ms(conn->smoothed_rtt());
            auto best = co_await select_fastest_pop_async(opts_.servers, timings_.handoff_race, probe_ctx);
            if (!best || !best->ok || best->transport != "quic-bbr" || best->pop == p) continue;
            // The sum is clamped so that a huge latency cannot wrap round to a small value and
            // win. With the default margin of 60, a current round trip of 200 ms gives way to a
            // rival at 140 (needed is 200) but not to one at 141 (needed is 201).
            uint64_t needed = best->latency_ms > std::numeric_limits<uint64_t>::max() - timings_.handoff_margin_ms
                                  ? std::numeric_limits<uint64_t>::max()
                                  : best->latency_ms + timings_.handoff_margin_ms;
            if (r < needed) continue;
            // The rival is connected and logged in while the old connection still serves, so a
            // failure here leaves conn_ as it was.
            auto fresh = co_await connect_to(best->pop, timings_.handoff_connect);
            if (!fresh) {
                log_line("[corvane-client v3.2] Mid-flight handoff to " + best->pop + " skipped: " +
                         fresh.error().message);
                continue;
            }
            log_line("[corvane-client v3.2] Mid-flight PoP handoff (make-before-break): " + p + " (" +
                     std::to_string(r) + "ms) -> " + best->pop + " (" + std::to_string(best->latency_ms) + "ms)");
            // The old connection is not closed: streams still on it run to their end.
            install(best->pop, *fresh);
            continue;
        }

        // Without a usable race result the last relay is tried again.
        std::string target = current_pop();
        if (opts_.servers.size() >= 2) {
            auto best = co_await select_fastest_pop_async(opts_.servers, timings_.reconnect_race, probe_ctx);
            if (best && best->transport == "quic-bbr" && best->pop != target) {
                log_line("[corvane-client v3.2] Beam-handoff reconnect switched PoP: " + target + " -> " + best->pop +
                         " (" + std::to_string(best->latency_ms) + "ms)");
                target = best->pop;
            }
        }
        // The race can take seconds, so a shutdown during it is caught before another connection
        // is started.
        if (stopped()) co_return;
        auto fresh = co_await connect_to(target, timings_.reconnect_connect);
        if (!fresh) {
            log_line("[corvane-client v3.2] QUIC reconnect to " + target + " failed: " + fresh.error().message);
            report_failure(target, fresh.error());
            co_await sleep_for(backoff);
            // The waits run 1 s, 2 s, 4 s and then 5 s, as doubling 4 gives 8 and the cap cuts it.
            // A successful reconnect goes back to 1 s.
            backoff = std::min<std::chrono::milliseconds>(backoff * 2, 5s);
            continue;
        }
        if (stopped()) {
            (*fresh)->close(kCloseShutdown, "client shutdown");
            co_return;
        }
        install(target, *fresh);
        backoff = 1s;
    }
}

asio::awaitable<Result<std::shared_ptr<quic::Stream>>> QuicSession::open_proxy_stream(std::string host, uint16_t port,
                                                                                      std::function<void()> opened) {
    QuicConnection conn = current_conn();
    // During a reconnect there may be no connection, so a request polls up to 40 times at 100 ms,
    // about 4 s, before it fails.
    for (int wait = 0; !conn && wait < 40; ++wait) {
        co_await sleep_for(100ms);
        conn = current_conn();
    }
    if (!conn) co_return make_error(ErrorCategory::Io, std::string(kErrQuicNotConnected));

    // One trip to the connection's strand opens the stream and queues its header.
    quic::StreamOpening opening = co_await conn->open_bidi_stream_with(core::build_stream_header(host, port), 4s,
                                                                        std::move(opened));
    // Each failure closes the whole connection and not just the stream, so other streams on it are
    // lost too; the supervisor is waiting for that close and reconnects.
    switch (opening.failed) {
    case quic::StreamOpening::Failed::Nothing:
        break;
    case quic::StreamOpening::Failed::Timeout:
        conn->close(kCloseStreamFailure, "open_bi timeout");
        co_return make_error(ErrorCategory::Timeout, "open_bi timeout");
    case quic::StreamOpening::Failed::Open:
        conn->close(kCloseStreamFailure, "open_bi failed");
        co_return opening.stream.error();
    case quic::StreamOpening::Failed::FirstBytes:
        conn->close(kCloseStreamFailure, "hdr write failed");
        co_return opening.stream.error();
    }
    std::shared_ptr<quic::Stream> stream = std::move(*opening.stream);
    total_streams.fetch_add(1, std::memory_order_relaxed);
    // The caller's handle keeps the stream counted as open until it lets go of it.
    struct Counted {
        std::shared_ptr<quic::Stream> stream;
        std::shared_ptr<std::atomic<uint64_t>> open;
        ~Counted() {
            if (open) open->fetch_sub(1, std::memory_order_relaxed);
        }
    };
    auto counted = std::make_shared<Counted>();
    counted->stream = stream;
    counted->open = open_streams;
    open_streams->fetch_add(1, std::memory_order_relaxed);
    // The aliasing constructor returns a pointer to the stream that shares ownership of counted.
    // When the last copy goes, ~Counted() lowers the count and the stream is released. The counter
    // is shared as well, so a handle may outlive the session.
    co_return std::shared_ptr<quic::Stream>(counted, stream.get());
}

// The connection locks are only ever held for a pointer copy or swap, never across a wait,
// so taking them here always succeeds promptly.
void QuicSession::force_reconnect() {
    QuicConnection conn = current_conn();
    if (conn) conn->close(kCloseWakeReconnect, "wake reconnect");
}

void QuicSession::shutdown() {
    QuicConnection conn;
    {
        std::unique_lock lock(conn_mu_);
        stopped_.store(true, std::memory_order_release);
        // Taken out under the lock but closed after its release. stopped_ is already true by then,
        // so whoever the signal or the close wakes will see it.
        conn = std::move(conn_);
        conn_.reset();
    }
    stop_signal_->close();
    if (conn) conn->close(kCloseShutdown, "client shutdown");
}

asio::awaitable<void> QuicSession::wait_stopped() {
    if (stopped()) co_return;
    auto q = std::make_shared<net::AsyncQueue<char>>(1);
    // Nothing is sent: closing the queue is what ends the receive() below.
    stop_signal_->on_close([q] { q->close(); });
    co_await q->receive();
}

PoolStats QuicSession::stats() const {
    PoolStats s;
    s.transport = "quic-bbr";
    {
        std::shared_lock lock(pop_mu_);
        s.active_server = current_pop_;
    }
    s.target_carriers = 1;
    // A closed connection can stay in conn_ until the supervisor clears it, so closed() is tested
    // too; otherwise it would count as warm.
    if (QuicConnection conn = current_conn(); conn && !conn->closed()) {
        s.warm_carriers = 1;
        s.avg_rtt_ms = whole_ms(conn->smoothed_rtt());
    }
    // The counters are read one by one with relaxed order, so the figures need not belong to the
    // same instant.
    s.total_streams = total_streams.load(std::memory_order_relaxed);
    s.open_streams = open_streams->load(std::memory_order_relaxed);
    s.tx_bytes = tx_bytes.load(std::memory_order_relaxed);
    s.rx_bytes = rx_bytes.load(std::memory_order_relaxed);
    s.state = std::string(path_state_name(path_.state()));
    return s;
}

}  // namespace corvane::client
