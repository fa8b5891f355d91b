/*
 * Keeps a fixed set of slots filled with connections to one relay and spreads frames over them.
 * One coroutine per slot connects, reads until the connection ends, hands the frames left in its
 * queue to other carriers, waits, and starts again. A carrier becomes usable only when its first
 * frame has been read and handled; from then on it counts as warm and pick_carrier() may choose
 * it. Each slot has its own mutex, because the slot coroutines, the senders and shutdown() all
 * reach into it. Shutdown sets a flag that the slot loops test; it does not cancel them.
 */
#include "client/pool/carrier_pool.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>

#include "client/base/events.h"
#include "client/base/async_sleep.h"
#include "client/base/log.h"
#include "net/carrier_reader.h"
#include "client/base/resolve.h"
#include "core/crypto/x25519.h"
#include "core/protocol/sealed_hello.h"
#include "core/protocol/token_credentials.h"
#include "core/socket/socket_tuning.h"

namespace corvane::client {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

// Carrier bytes read ahead per receive.
constexpr size_t kReaderBufferBytes = 256 * 1024;

// Only whole seconds are shortened: 2000 ms prints as 2s, 1200 ms as 1200ms.
std::string format_backoff(std::chrono::milliseconds d) {
    char buf[32];
    if (d.count() % 1000 == 0)
        std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(d.count() / 1000));
    else
        std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(d.count()));
    return buf;
}

}  // namespace

// The slots are sized from config_, not from the parameter, which has been moved from by then. A
// slot holds a mutex and cannot be moved, so the vector must keep this size. The session id is
// drawn once, and the hello of each carrier carries the same one.
CarrierPool::CarrierPool(PoolConfig config, Liveness liveness)
    : config_(std::move(config)), liveness_(liveness), slots_(config_.carriers) {
    secure_random(session_id_.data(), session_id_.size());
}

std::shared_ptr<CarrierPool> CarrierPool::create(PoolConfig config, Liveness liveness) {
    // make_shared cannot reach the private constructor.
    return std::shared_ptr<CarrierPool>(new CarrierPool(std::move(config), liveness));
}

void CarrierPool::start(asio::any_io_executor ex, std::weak_ptr<void> runtime) {
    runtime_ = std::move(runtime);
    // Each slot coroutine holds a shared pointer to the pool, so dropping the outside references
    // does not end it; shutdown() must be called.
    auto self = shared_from_this();
    for (uint32_t i = 0; i < config_.carriers; ++i) {
        // A strand per slot keeps that slot's sockets and timers to one thread at a time, however
        // many threads run the loop.
        auto strand = asio::make_strand(ex);
        asio::co_spawn(strand, [self, ex, i] { return self->maintain_carrier(ex, i); }, asio::detached);
    }
    asio::co_spawn(asio::make_strand(ex), [self] { return self->watch_stalled_streams(); }, asio::detached);
}

asio::awaitable<void> CarrierPool::resend_queued(Carrier& dead) {
    // The carrier is closed before this runs, so no new frames join the queue. A frame the writer
    // had already taken out is not here and is not sent again.
    while (auto frame = dead.frames.try_receive()) {
        if (frame->stream_id == 0 || shutting_down_.load()) continue;  // pings belong to their carrier
        // A carrier can die between being picked and taking the frame, so a failed send picks
        // again. The frame is passed as a copy to keep it for the next attempt. With no warm
        // carrier the loop ends at once and the frame is given up.
        for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
            auto live = pick_carrier();
            if (!live || co_await live->send_frame(*frame)) break;
        }
    }
}

asio::awaitable<Result<ConnectedCarrier>> CarrierPool::connect_one(asio::any_io_executor ex) {
    std::shared_ptr<void> keepalive = runtime_.lock();
    auto resolved = co_await resolve_server(config_.server, std::move(keepalive));
    if (!resolved) co_return resolved.error();

    auto strand = co_await asio::this_coro::executor;
    tcp::socket sock(strand);
    asio::steady_timer timer(strand, kCarrierConnectTimeout);
    asio::error_code ec, timer_ec;
    // The operator waits for the first side to finish and cancels the other; index 0 is the
    // connect, 1 the timer. Because errors go to ec instead of being thrown, a refused connect
    // also counts as finished and does not leave the timer to run out.
    auto connect_result = co_await (sock.async_connect(*resolved, asio::redirect_error(use_awaitable, ec)) ||
                                    timer.async_wait(asio::redirect_error(use_awaitable, timer_ec)));
    if (connect_result.index() == 1) co_return make_error(ErrorCategory::Timeout, std::string(kErrConnectTimeout));
    if (ec) co_return make_error(ErrorCategory::Io, ec.message());

    core::tune_socket(sock.native_handle());

    // The relay's ephemeral key share comes first, as its nonce did.
    core::KeyShare server_share{};
    // The timer is set anew, so time spent connecting does not shorten the wait for the share.
    timer.expires_after(kServerNonceTimeout);
    asio::error_code read_ec;
    auto share_result = co_await (
        asio::async_read(sock, asio::buffer(server_share), asio::redirect_error(use_awaitable, read_ec)) ||
        timer.async_wait(asio::redirect_error(use_awaitable, timer_ec)));
    if (share_result.index() == 1) co_return make_error(ErrorCategory::Timeout, std::string(kErrNonceTimeout));
    if (read_ec) co_return make_error(ErrorCategory::Io, read_ec.message());

    core::X25519Key own_private{};
    secure_random(own_private.data(), own_private.size());
    // The hello names the token by its identifier; the token and its secret stay here.
    const core::CarrierCredentials creds = core::carrier_credentials(as_bytes(config_.token));
    Bytes hello = core::build_sealed_hello(creds.secret, creds.token_id, session_id_, server_share,
                                           core::x25519_public(own_private));
    // The hello is an input to the keys, so it must be complete here and go out unchanged below.
    auto keys = core::derive_sealed_keys(creds.secret, own_private, server_share, server_share, hello);
    // Done before the result is checked, so that the failure return passes through it too.
    core::x25519_forget(own_private);
    // Only a peer that is not a relay sends a share that leaves no secret to agree on.
    if (!keys) co_return make_error(ErrorCategory::Auth, std::string(kErrBadShare));
    co_await asio::async_write(sock, asio::buffer(hello), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return make_error(ErrorCategory::Io, ec.message());

    // The reader and the writer run on different strands, and one socket object must not be used
    // from both at once. A duplicate descriptor gives each its own object on the same connection,
    // and each can be closed without pulling the number from under the other.
    int dup_fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) co_return make_error(ErrorCategory::Io, std::error_code(errno, std::system_category()).message());
    tcp::socket write_half(ex);
    write_half.assign(sock.local_endpoint(ec).protocol(), dup_fd, ec);
    // The socket owns dup_fd only once assign has succeeded, so the error path has to close it by
    // hand.
    if (ec) {
        ::close(dup_fd);
        co_return make_error(ErrorCategory::Io, ec.message());
    }

    auto carrier = std::make_shared<Carrier>(tx_bytes_, rx_bytes_, liveness_);
    carrier->start_tasks(ex, std::move(write_half), core::FrameSealer(keys->c2s));
    // First frame on every carrier, ahead of any OPEN: our receive window per stream.
    co_await carrier->send_frame(core::Frame::window(0, kStreamReceiveWindow));
    co_return ConnectedCarrier{std::move(carrier), std::move(sock), core::FrameOpener(keys->s2c)};
}

asio::awaitable<void> CarrierPool::maintain_carrier(asio::any_io_executor ex, uint32_t index) {
    // Slot 0 connects at once and slot 3 after 180 ms, which spreads the handshakes out.
    co_await sleep_for(kSlotStagger * index);
    std::chrono::milliseconds backoff = kFirstBackoff;
    while (!shutting_down_.load()) {
        auto connected = co_await connect_one(ex);
        if (connected) {
            // Any successful connect resets the wait: 1 s, then 2, 4 and 5 s while reconnecting
            // fails. A slot that has never connected starts lower, at 300 ms, then 600, 1200,
            // 2400, 4800 and 5000.
            backoff = kBackoffAfterDrop;
            auto carrier = connected->carrier;
            // Fixed before the carrier goes into its slot. If this carrier brings a new-session
            // frame, the mark tells streams of the old session from later ones.
            carrier->first_stream_id.store(next_stream_id_.load());
            {
                std::lock_guard lock(slots_[index].mu);
                slots_[index].carrier = carrier;
            }
            // shutdown() may have emptied the slots just before this one was filled and so would
            // miss this carrier. It sets the flag before it empties them, and here the flag is
            // read after the install, so one of the two closes the queue.
            if (shutting_down_.load()) carrier->close_queue();  // shutdown raced the install
            ReaderEnd end = co_await run_reader(carrier, connected->read_half, connected->recv, index);
            // The writer and pinger do not end with the reader; this stops both and closes the
            // queue that resend_queued() empties below.
            carrier->close();
            {
                std::lock_guard lock(slots_[index].mu);
                // shutdown() may already have taken the carrier out.
                if (slots_[index].carrier == carrier) slots_[index].carrier.reset();
            }
            // A carrier that was never heard from never raised the warm count, so its end is no
            // loss. The slot is emptied first so that the count taken in on_warm_changed() leaves
            // this carrier out.
            if (carrier->heard.load()) {
                carrier_losses_.fetch_add(1);
                on_warm_changed(false, index);
            }
            co_await resend_queued(*carrier);
            if (!shutting_down_.load()) {
                log_line("[corvane-client v2] Carrier #" + std::to_string(index + 1) +
                         " dropped \xE2\x80\x94 reconnecting in " + format_backoff(backoff));
                report_end(end);
            }
        } else if (!shutting_down_.load()) {
            if (index == 0)
                log_line("[corvane-client v2] Carrier #1 connect error (" + config_.server + "): " +
                         connected.error().message);
            // connect_one() gives this category when the peer's key share is unusable, which
            // points to the wrong peer rather than to a bad network.
            if (connected.error().category == ErrorCategory::Auth) report_impostor();
            else report_connect_error(connected.error());
        }
        if (shutting_down_.load()) break;
        co_await sleep_for(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
    }
}

asio::awaitable<CarrierPool::ReaderEnd> CarrierPool::run_reader(std::shared_ptr<Carrier> carrier, tcp::socket& sock,
                                                                core::FrameOpener recv, uint32_t index) {
    // The callback refers to the carrier parameter, which lives in this coroutine's frame and so
    // outlasts the reader.
    net::CarrierReader reader(sock, recv,
                              {.buffer_bytes = kReaderBufferBytes,
                               .on_bytes_read = [&carrier](size_t n) { carrier->record_bytes(n, false); }});
    while (true) {
        auto read = co_await reader.read_frame();
        if (!read) {
            // Other errors mean the connection is over; the code after the loop works out why.
            if (read.error().category != ErrorCategory::Auth) break;
            // A first frame that fails its tag: whoever answered does not hold the keys. Later
            // ones: the bytes were altered on the way; the carrier goes, its streams recover.
            if (!carrier->heard.load()) co_return ReaderEnd::Impostor;
            log_line("[corvane-client v2] Carrier #" + std::to_string(index + 1) + ": " + read.error().message);
            co_return ReaderEnd::Dropped;
        }
        // Any frame that opens counts, even of a kind the switch passes over, so the silence limit
        // measures the connection and not the traffic on it.
        carrier->note_frame();
        core::Frame& frame = read.value();
        // RESET of stream 0 first: the relay took the hello but is over one of its limits.
        if (frame.kind == core::kReset && frame.stream_id == 0) {
            // This is a refusal only as the first frame; on a carrier already heard from it is
            // passed over.
            if (!carrier->heard.load()) co_return ReaderEnd::RefusedOverLimits;
            continue;
        }
        switch (frame.kind) {
        case core::kData:
        case core::kDataDeflate:
        case core::kFin:
        case core::kReset:
            co_await deliver(std::move(frame));
            break;
        case core::kPong:
            carrier->handle_pong(frame.payload);
            break;
        case core::kNewSession:
            co_await on_new_session(carrier->first_stream_id.load(), frame.payload);
            break;
        case core::kWindow:
            on_window(frame.stream_id, frame.payload);
            break;
        default:
            break;
        }
        // After the frame is handled, so that a session's stream limit is known before the
        // carrier takes any stream.
        if (!carrier->heard.exchange(true)) on_warm_changed(true, index);
    }
    // With no frame ever read, the pinger's flag separates a peer that stayed quiet until the time
    // ran out from one whose connection ended after the hello, which is taken as a refusal.
    if (carrier->heard.load()) co_return ReaderEnd::Dropped;
    co_return carrier->went_silent() ? ReaderEnd::Silent : ReaderEnd::RefusedHello;
}

uint32_t CarrierPool::warm_count() const {
    uint32_t warm = 0;
    // The slots are locked one after another, so the result is a snapshot that can be out of date
    // on return.
    for (const Slot& slot : slots_) {
        std::lock_guard lock(slot.mu);
        if (slot.carrier && slot.carrier->alive.load() && slot.carrier->heard.load()) ++warm;
    }
    return warm;
}

void CarrierPool::on_warm_changed(bool gained, uint32_t index) {
    if (shutting_down_.load()) return;
    auto order = hold_events();
    uint32_t warm = warm_count();
    if (gained)
        log_line("[corvane-client v2] Carrier #" + std::to_string(index + 1) + " READY (warm=" + std::to_string(warm) +
                 "/" + std::to_string(config_.carriers) + ", stripe=" + (config_.stripe ? "true" : "false") + ")");
    emit_event(event::carriers(warm, config_.carriers));
    // A loss changes the path's state only when nothing warm is left; with 3 of 4 still up, the
    // event alone tells of it.
    if (gained)
        path_.ready(config_.server);
    else if (warm == 0)
        path_.reconnecting("every carrier dropped");
}

// Only with no carrier warm: one refused carrier beside warm ones says nothing about the token.
void CarrierPool::report_end(ReaderEnd end) {
    if (warm_count() > 0) return;
    switch (end) {
    // run_reader() returns this only for a carrier that was heard from, and on_warm_changed() has
    // already dealt with that loss.
    case ReaderEnd::Dropped:
        break;
    case ReaderEnd::RefusedHello:
        path_.auth_refused(config_.server);
        break;
    case ReaderEnd::RefusedOverLimits:
        path_.unreachable(config_.server, std::string(kErrOverLimits));
        break;
    case ReaderEnd::Impostor:
        report_impostor();
        break;
    case ReaderEnd::Silent:
        path_.unreachable(config_.server, std::string(kErrNoFirstFrame));
        break;
    }
}

void CarrierPool::report_impostor() {
    if (warm_count() > 0) return;
    if (path_.impostor(config_.server))
        log_line("[corvane-client v2] " + config_.server +
                 " does not hold this token's keys: not our relay, or its bytes are altered on the way");
}

void CarrierPool::report_connect_error(const Error& error) {
    if (warm_count() == 0) path_.unreachable(config_.server, error.message);
}

std::shared_ptr<Carrier> CarrierPool::pick_carrier() {
    size_t n = slots_.size();
    if (n == 0) return nullptr;
    // The first slot looked at moves on with each call, and on equal scores the first one found
    // wins, so equally loaded carriers take turns. With 4 slots and the counter at 6, the order is
    // 2, 3, 0, 1.
    size_t start = pick_counter_.fetch_add(1, std::memory_order_relaxed) % n;
    std::shared_ptr<Carrier> best;
    double best_score = 0;
    for (size_t k = 0; k < n; ++k) {
        Slot& slot = slots_[(start + k) % n];
        std::lock_guard lock(slot.mu);
        if (!slot.carrier || !slot.carrier->alive.load() || !slot.carrier->heard.load()) continue;
        double s = slot.carrier->score();
        if (!best || s < best_score) {
            best = slot.carrier;
            best_score = s;
        }
    }
    // The slot's lock is no longer held, so the carrier may die before it is used; callers have to
    // expect false from send_frame().
    return best;
}

PoolStats CarrierPool::stats() const {
    PoolStats s;
    s.transport = config_.stripe ? "tcp-striped" : "tcp-bbr";
    s.active_server = config_.server;
    s.target_carriers = config_.carriers;
    uint64_t rtt_sum = 0, rtt_count = 0;
    for (const Slot& slot : slots_) {
        std::lock_guard lock(slot.mu);
        if (!slot.carrier || !slot.carrier->alive.load() || !slot.carrier->heard.load()) continue;
        ++s.warm_carriers;
        // 0 means no PONG has been timed yet, or a round trip under 1 ms, and is left out of the
        // average: readings of 40, 0 and 60 give 50.
        if (uint64_t rtt = slot.carrier->rtt_ms.load()) {
            rtt_sum += rtt;
            ++rtt_count;
        }
    }
    s.avg_rtt_ms = rtt_count ? rtt_sum / rtt_count : 0;
    s.total_streams = total_streams_.load();
    s.open_streams = open_streams_.load();
    s.tx_bytes = tx_bytes_->load();
    s.rx_bytes = rx_bytes_->load();
    s.state = std::string(path_state_name(path_.state()));
    return s;
}

void CarrierPool::shutdown() {
    // Comes before the slots are emptied, because maintain_carrier() relies on that order when it
    // installs a carrier late.
    shutting_down_.store(true);
    for (Slot& slot : slots_) {
        std::shared_ptr<Carrier> c;
        {
            std::lock_guard lock(slot.mu);
            c = std::move(slot.carrier);
        }
        // Not close(): the writer can still send what is queued. When it is done it shuts the
        // connection, which also ends the reader and with it the slot's loop.
        if (c) c->close_queue();
    }
    std::map<uint32_t, std::shared_ptr<StreamRecv>> streams;
    {
        std::lock_guard lock(streams_mu_);
        // Taken out in one step, so that the events below are sent without holding streams_mu_.
        streams.swap(streams_);
    }
    for (auto& [id, recv] : streams) {
        // This function is no coroutine and cannot wait for room in the queue. The close that
        // follows ends the queue whether or not the Reset fitted, and has to come second, since a
        // closed queue takes no more events.
        recv->events->try_send(StreamEvent{StreamEvent::Kind::Reset, {}});
        recv->events->close();
    }
}

}  // namespace corvane::client
