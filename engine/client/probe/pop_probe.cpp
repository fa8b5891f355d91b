/*
 * Finds a reachable POP by probing all candidates at once, each over QUIC first and over TCP if
 * that fails. Probes and timers post to one queue, and select_fastest_pop_async reads it until a
 * QUIC success, a timer or the last result ends the race. Blocking work, such as name lookup and
 * the TCP probe, goes through run_blocking and is tracked in ctx.jobs. select_fastest_pop wraps
 * this for callers without an event loop and must let those jobs finish before it stops its own.
 */
#include "client/probe/pop_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <variant>

#include "client/base/async_sleep.h"
#include "net/async_queue.h"
#include "client/base/resolve.h"
#include "client/quic_settings/quic_config.h"
#include "client/base/whole_ms.h"

namespace corvane::client {

using Clock = std::chrono::steady_clock;

namespace {

// Reads errno, so it must be called before anything else can change it.
Error errno_error(const char* what) {
    return make_error(ErrorCategory::Io, std::string(what) + ": " + std::strerror(errno));
}

// Blocks the calling thread, and replaces the resolver's own error with one fixed message.
Result<asio::ip::tcp::endpoint> resolve_for_probe(const std::string& addr) {
    auto r = resolve_blocking(addr);
    if (!r) return make_error(ErrorCategory::Resolve, std::string(kErrDnsFailed));
    return r;
}

}  // namespace

// Returns the time from the start of connect until 32 bytes have arrived, without the name lookup.
// The timeout bounds each wait, not the whole probe: with 1000 ms, a connect of 900 ms and a first
// read after another 900 ms still succeed.
Result<uint64_t> probe_tcp_nonce(const std::string& addr, std::chrono::milliseconds timeout) {
    auto ep = resolve_for_probe(addr);
    if (!ep) return ep.error();
    auto start = Clock::now();
    int fd = ::socket(ep->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno_error("socket");
    // Closes the socket on each return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, ep->data(), ep->size()) != 0) {
        if (errno != EINPROGRESS) return errno_error("connect");
        pollfd p{fd, POLLOUT, 0};
        int rc = ::poll(&p, 1, int(timeout.count()));
        if (rc == 0) return make_error(ErrorCategory::Timeout, "connect timed out");
        // poll also wakes for a failed connect, so the outcome has to be read from SO_ERROR.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (rc < 0 || err != 0) {
            errno = err ? err : errno;
            return errno_error("connect");
        }
    }
    uint8_t nonce[32];
    size_t got = 0;
    while (got < sizeof nonce) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, int(timeout.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return make_error(ErrorCategory::Timeout, "read timed out");
        ssize_t n = ::recv(fd, nonce + got, sizeof nonce - got, 0);
        // Readiness from poll is only a hint, so an empty read goes back to waiting.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return errno_error("read");
        if (n == 0) return make_error(ErrorCategory::Io, "unexpected end of stream");
        got += size_t(n);
    }
    return whole_ms(Clock::now() - start);
}

asio::awaitable<Result<uint64_t>> probe_quic(std::string addr, std::chrono::milliseconds timeout, ProbeContext ctx) {
    // A literal address needs no lookup and so no blocking job.
    std::optional<asio::ip::tcp::endpoint> literal = parse_literal_endpoint(addr);
    asio::ip::tcp::endpoint tcp_ep;
    if (literal) {
        tcp_ep = *literal;
    } else {
        auto job = [addr] { return resolve_for_probe(addr); };
        // Holds the owner behind ctx.keepalive, if it still exists, while the job runs;
        // select_fastest_pop passes its io_context there.
        std::shared_ptr<void> keepalive = ctx.keepalive.lock();
        auto r = co_await run_blocking<Result<asio::ip::tcp::endpoint>>(std::move(job), std::move(keepalive), ctx.jobs);
        if (!r) co_return r.error();
        tcp_ep = *r;
    }
    asio::ip::udp::endpoint ep(tcp_ep.address(), tcp_ep.port());
    auto ex = co_await asio::this_coro::executor;
    quic::ClientSettings settings = build_quic_client_config(false);
    auto conn = co_await quic::connect(ex, ep, std::move(settings), timeout);
    if (!conn) {
        if (conn.error().category == ErrorCategory::Timeout)
            co_return make_error(ErrorCategory::Timeout, std::string(kErrQuicProbeTimeout));
        co_return conn.error();
    }
    // This is the connection's smoothed round trip, whereas the TCP probe reports connect plus
    // nonce time, so the two figures do not measure the same thing.
    uint64_t latency = whole_ms((*conn)->smoothed_rtt());
    (*conn)->close(kCloseProbe, "probe");
    co_return latency;
}

asio::awaitable<PopProbeResult> probe_one(std::string pop, std::chrono::milliseconds timeout, ProbeContext ctx) {
    auto q = co_await probe_quic(pop, timeout, ctx);
    // select_fastest_pop_async compares these transport strings, so both places must change
    // together.
    if (q) co_return PopProbeResult{true, *q, pop, "quic-bbr"};
    auto job = [pop, timeout] { return probe_tcp_nonce(pop, timeout); };
    std::shared_ptr<void> keepalive = ctx.keepalive.lock();
    auto t = co_await run_blocking<Result<uint64_t>>(std::move(job), std::move(keepalive), ctx.jobs);
    if (t) co_return PopProbeResult{true, *t, pop, "tcp"};
    // The errors of both probes are dropped; the caller learns only that neither worked.
    co_return PopProbeResult{false, 0, pop, "unreachable"};
}

namespace {
struct Deadline {};
struct Grace {};
using RaceEvent = std::variant<PopProbeResult, Deadline, Grace>;

asio::awaitable<void> post_after(std::shared_ptr<net::AsyncQueue<RaceEvent>> q, std::chrono::milliseconds d,
                                 RaceEvent ev) {
    co_await sleep_for(d);
    // The timer is not cancelled when the race ends; its share of the queue keeps this call valid.
    q->try_send(std::move(ev));
}

asio::awaitable<void> probe_into(std::shared_ptr<net::AsyncQueue<RaceEvent>> q, std::string pop,
                                 std::chrono::milliseconds timeout, ProbeContext ctx) {
    PopProbeResult r = co_await probe_one(std::move(pop), timeout, ctx);
    RaceEvent ev(std::move(r));
    q->try_send(std::move(ev));
}
}  // namespace

// Order of arrival decides, not the measured latency. The first QUIC success wins at once, while
// the first TCP success is held for kTcpGrace in case QUIC still answers. Returns nullopt when
// nothing succeeded in time.
asio::awaitable<std::optional<PopProbeResult>> select_fastest_pop_async(std::vector<std::string> pops,
                                                                        std::chrono::milliseconds timeout,
                                                                        ProbeContext ctx) {
    if (pops.empty()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    // Results and timer events share one queue; a probe still running when the race ends
    // finishes on its own and its result is discarded with the queue.
    auto q = std::make_shared<net::AsyncQueue<RaceEvent>>(pops.size() + 4);
    // The queue has room for every event: 3 POPs post at most 3 results, one Deadline and one
    // Grace into 7 slots. Each probe has its own strand, as the executor may run on several
    // threads.
    for (const std::string& pop : pops)
        asio::co_spawn(asio::make_strand(ex), probe_into(q, pop, timeout, ctx), asio::detached);
    asio::co_spawn(ex, post_after(q, timeout, RaceEvent(Deadline{})), asio::detached);

    std::optional<PopProbeResult> held;
    size_t finished = 0;
    while (true) {
        std::optional<RaceEvent> ev = co_await q->receive();
        if (!ev || std::holds_alternative<Deadline>(*ev) || std::holds_alternative<Grace>(*ev)) break;
        PopProbeResult& r = std::get<PopProbeResult>(*ev);
        ++finished;
        if (r.ok && r.transport == "quic-bbr") {
            q->close();
            co_return std::move(r);
        }
        // The test of held starts a single Grace timer; later TCP successes are counted but not
        // kept.
        if (r.ok && r.transport == "tcp" && !held) {
            held = std::move(r);
            asio::co_spawn(ex, post_after(q, kTcpGrace, RaceEvent(Grace{})), asio::detached);
        }
        // With every probe answered, waiting for a timer would gain nothing.
        if (finished == pops.size()) break;
    }
    q->close();
    co_return held;
}

std::optional<PopProbeResult> select_fastest_pop(const std::vector<std::string>& pops,
                                                 std::chrono::milliseconds timeout) {
    if (pops.empty()) return std::nullopt;
    auto io = std::make_shared<asio::io_context>(2);
    // Keeps both run() calls from returning before the race has been spawned.
    auto work = asio::make_work_guard(*io);
    std::thread a([io] { io->run(); });
    std::thread b([io] { io->run(); });
    ProbeContext ctx{std::weak_ptr<void>(io), std::make_shared<JobTracker>()};
    auto fut = asio::co_spawn(*io, select_fastest_pop_async(pops, timeout, ctx), asio::use_future);
    std::optional<PopProbeResult> result;
    // An exception leaves the result empty and must not skip the shutdown below, since destroying
    // a joinable std::thread ends the program.
    try {
        result = fut.get();
    } catch (...) {
    }
    // Blocking probes that already run cannot be interrupted: wait for them, as the
    // executor they report to is about to go.
    ctx.jobs->wait_idle();
    work.reset();
    // Timers may still be pending; stopping makes run() return without waiting for them, so the
    // joins do not hang on a sleep.
    io->stop();
    a.join();
    b.join();
    return result;
}

}  // namespace corvane::client
