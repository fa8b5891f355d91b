/*
 * Moves frames from a bounded queue to one TCP socket and watches that the other end still talks.
 * Senders put frames in the queue, a writer coroutine encodes and writes them in batches, and a
 * pinger coroutine on its own strand sends timed pings and checks the age of the last frame. Both
 * coroutines hold a shared pointer to the carrier, so it lives until they end. Whichever side
 * fails first clears the alive flag and the queue is closed, which stops the others.
 */
#include "client/pool/carrier.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "net/frame_batch.h"

namespace corvane::client {

uint64_t unix_millis_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A system clock set before 1970 would otherwise wrap to a huge unsigned value.
    return ms < 0 ? 0 : uint64_t(ms);
}

namespace {
int64_t steady_now_ns() {
    return std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

Carrier::Carrier(Counter tx_total, Counter rx_total, Liveness liveness)
    : tx_total_(std::move(tx_total)), rx_total_(std::move(rx_total)), liveness_(liveness),
      last_frame_ns_(steady_now_ns()) {}

void Carrier::note_frame() { last_frame_ns_.store(steady_now_ns(), std::memory_order_relaxed); }

bool Carrier::overdue() const {
    // Until the first frame, the time since construction counts against the first-frame limit (10
    // s by default); after it, each frame restarts the count against the silence limit (35 s).
    const auto limit = heard.load() ? liveness_.silence : liveness_.first_frame;
    return steady_now_ns() - last_frame_ns_.load(std::memory_order_relaxed) >
           std::chrono::nanoseconds(limit).count();
}

asio::awaitable<bool> Carrier::send_frame(core::Frame frame) {
    if (!alive.load()) co_return false;
    // Bytes count when they are offered to the queue, not when the socket takes them.
    record_bytes(frame.wire_size(), true);
    bool queued = co_await frames.send(std::move(frame));
    if (!queued) {
        alive.store(false);
        co_return false;
    }
    co_return true;
}

void Carrier::record_bytes(uint64_t n, bool is_tx) {
    load_.record(n);
    (is_tx ? tx_total_ : rx_total_)->fetch_add(n, std::memory_order_relaxed);
}

double Carrier::score() const {
    return net::load_score(load_.decayed(), active_streams.load(std::memory_order_relaxed), frames.size());
}

void Carrier::handle_pong(ByteView payload) {
    if (payload.size() != 8) return;
    uint64_t echoed = get_u64(payload.data());
    uint64_t now = unix_millis_now();
    // A ping stamped 1000 and echoed at 1042 gives 42. If the wall clock was set back in between,
    // the subtraction would wrap, so the old reading stays.
    if (now >= echoed) rtt_ms.store(now - echoed);
}

void Carrier::close_queue() {
    alive.store(false);
    frames.close();
}

void Carrier::close() {
    close_queue();
    if (ping_timer_) {
        // A timer is not thread-safe, so the cancel runs on the pinger's strand; the captured
        // pointer keeps the timer alive until then.
        asio::dispatch(ping_executor_, [t = ping_timer_] { t->cancel(); });
    }
    std::lock_guard lock(fd_mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Carrier::start_tasks(asio::any_io_executor ex, asio::ip::tcp::socket write_half, core::FrameSealer send) {
    {
        std::lock_guard lock(fd_mu_);
        fd_ = write_half.native_handle();
    }
    auto self = shared_from_this();
    auto writer_strand = asio::make_strand(ex);
    asio::co_spawn(writer_strand, [self, s = std::move(write_half), send]() mutable {
        return self->writer(std::move(s), send);
    }, asio::detached);
    ping_executor_ = asio::make_strand(ex);
    ping_timer_ = std::make_shared<asio::steady_timer>(ping_executor_);
    asio::co_spawn(ping_executor_, [self] { return self->pinger(); }, asio::detached);
}

asio::awaitable<void> Carrier::writer(asio::ip::tcp::socket sock, core::FrameSealer send) {
    Bytes buf;
    buf.reserve(net::kFrameBatchCapacity);
    while (true) {
        std::optional<core::Frame> f = co_await frames.receive();
        if (!f) break;
        net::encode_frame_batch(*f, frames, send, buf);
        asio::error_code ec;
        co_await asio::async_write(sock, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    alive.store(false);
    {
        std::lock_guard lock(fd_mu_);
        fd_ = -1;
        asio::error_code ignored;
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
    }
    // A writer that stopped on an error leaves senders waiting on a full queue; free them.
    frames.close();
}

asio::awaitable<void> Carrier::pinger() {
    auto timer = ping_timer_;
    auto next_ping = std::chrono::steady_clock::now() + kFirstPingDelay;
    asio::error_code ec;
    while (!ec && alive.load()) {
        if (overdue()) {
            // Set before close(): the shut socket ends the reader, which then uses this flag to
            // tell silence from a refused hello.
            went_silent_.store(true);
            close();  // the reader ends on the shut socket; the pool replaces the carrier
            break;
        }
        if (std::chrono::steady_clock::now() >= next_ping) {
            co_await send_frame(core::Frame::ping(unix_millis_now()));
            next_ping = std::chrono::steady_clock::now() + kPingInterval;
        }
        // Sleeps until the next ping is due, but for one tick at most so that silence is noticed:
        // 15 s to go waits 250 ms, 90 ms to go waits 90 ms. The 1 ms floor covers a due time that
        // has just passed.
        timer->expires_after(std::min<std::chrono::steady_clock::duration>(
            kLivenessTick, std::max<std::chrono::steady_clock::duration>(next_ping - std::chrono::steady_clock::now(),
                                                                         std::chrono::milliseconds(1))));
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace corvane::client
