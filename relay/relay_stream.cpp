/*
 * Proxies one client stream to a TCP target and back over the carriers of a session. open() starts
 * connect_and_run(), which connects and spawns two pumps. on_data() and on_fin() feed the reorder
 * buffer and the queue that pump_to_target() writes out, while pump_to_client() reads the target,
 * waits for credit and hands numbered frames to deliver(). m_ guards the shared state and is
 * released before each co_await; one-slot channels tell a waiting coroutine to look at that state
 * again. Errors, refusals and aborts end in fail(), and finish_if_done() reports the stream to the
 * session once both directions are over.
 */
#include "relay/relay_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>

#include "relay/async_util.h"
#include "relay/carrier.h"
#include "core/protocol/compression_policy.h"
#include "core/protocol/frame_buffers.h"
#include "relay/room_signal.h"
#include "relay/target_connect.h"

namespace corvane::relay {

namespace {
// One write to the target gathers at most this much in-order data.
constexpr size_t kTargetWriteBatch = 256 * 1024;
constexpr auto kNoCarrierPoll = std::chrono::milliseconds(50);
}  // namespace

// Each channel holds one wake-up. A try_send() into a full channel is dropped, which loses
// nothing: a wake-up is already waiting there, and the receiver rechecks the state under m_ after
// taking it. This holds as long as the state is changed before the channel is signalled.
RelayStream::RelayStream(std::weak_ptr<StreamHost> session, std::shared_ptr<const RelayContext> ctx, uint32_t id,
                         asio::any_io_executor exec, MemoryCharge memory)
    : session_(std::move(session)),
      ctx_(std::move(ctx)),
      id_(id),
      exec_(exec),
      strand_(asio::make_strand(exec)),
      writer_wake_(exec, 1),
      space_(exec, 1),
      credit_(exec, 1),
      receive_credit_(uint32_t(ctx_->limits.max_target_queue_bytes)),
      target_sock_(exec),
      memory_(std::move(memory)) {
    ctx_->load->streams.fetch_add(1, std::memory_order_relaxed);
}

// Pairs with the increment in the constructor, so the count covers stream objects that a coroutine
// still holds after the stream has ended.
RelayStream::~RelayStream() { ctx_->load->streams.fetch_sub(1, std::memory_order_relaxed); }

bool RelayStream::is_closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

// Looks at the stream kStallChecks times per limit. Between looks it holds just a weak pointer, so
// the timer does not keep a finished stream alive.
asio::awaitable<void> RelayStream::watch_stall(std::weak_ptr<RelayStream> weak, std::chrono::milliseconds limit) {
    const auto interval = limit / core::kStallChecks;
    while (true) {
        co_await sleep_for(interval);
        auto self = weak.lock();
        if (!self) co_return;
        bool stalled;
        {
            std::lock_guard lock(self->m_);
            // Once upstream_done_ is set, the frames below the client's final count have been
            // written, so there is no gap left to wait for.
            if (self->closed_ || self->upstream_done_) co_return;
            const core::ReorderBuffer& r = self->reorder_;
            stalled = self->stall_.check(r.waiting_for_gap(), r.next_seq());
        }
        // Acts after the lock's scope has ended, because fail() takes m_ itself and the mutex is
        // not recursive.
        if (stalled) {
            self->fail(true);
            co_return;
        }
    }
}

// One-shot timer that open() does not cancel: it wakes after open_wait, sees opened_ and does
// nothing. If no OPEN came, the stream ends without a RESET to the client.
void RelayStream::start_open_wait() {
    std::weak_ptr<RelayStream> weak = weak_from_this();
    auto wait = ctx_->limits.open_wait;
    asio::co_spawn(
        exec_,
        [weak, wait]() -> asio::awaitable<void> {
            co_await sleep_for(wait);
            auto self = weak.lock();
            if (!self) co_return;
            bool expired;
            {
                std::lock_guard lock(self->m_);
                expired = !self->opened_;
            }
            if (expired) self->fail(false);
        },
        asio::detached);
}

bool RelayStream::open(core::OpenTarget target, std::shared_ptr<Carrier> home) {
    {
        std::lock_guard lock(m_);
        // Test and set happen under one lock, so of several OPENs for the same stream one connects
        // and the others get false.
        if (opened_ || closed_) return false;
        opened_ = true;
        target_ = std::move(target);
        home_ = home;
    }
    // Balanced by remove_homed_stream() in finish_if_done(). home must not be null here.
    home->add_homed_stream();
    asio::co_spawn(exec_, connect_and_run(), asio::detached);
    asio::co_spawn(exec_, watch_stall(weak_from_this(), ctx_->limits.stalled_stream_reset), asio::detached);
    return true;
}

asio::awaitable<void> RelayStream::connect_and_run() {
    auto self = shared_from_this();
    std::string host;
    uint16_t port;
    {
        std::lock_guard lock(m_);
        host = target_.host;
        port = target_.port;
    }
    {
        // The descriptor is claimed before the connect, so at the ceiling no socket is opened. The
        // hold then moves into the stream and is kept as long as the stream object lives.
        auto fd = AllowanceHold::take(ctx_->load->descriptors, 1);
        if (!fd) {
            refuse(Refusal::Descriptors, "descriptor ceiling reached");
            co_return;
        }
        std::lock_guard lock(m_);
        descriptor_ = std::move(fd);
    }
    auto conn = co_await with_timeout(connect_target(host, port, ctx_->allow_private_targets),
                                      ctx_->limits.connect_timeout, "target connect timeout");
    if (!conn) {
        fail(true);
        co_return;
    }
    tune_target_socket(conn.value());
    {
        std::lock_guard lock(m_);
        // If fail() ran during the connect, ctl_fd_ was still -1 and it had no socket to shut
        // down, so the new connection has to be dropped here.
        if (closed_) co_return;  // the connection closes here
        target_sock_ = std::move(conn.value());
        ctl_fd_ = target_sock_.native_handle();
    }
    asio::co_spawn(strand_, pump_to_target(target_sock_), asio::detached);
    asio::co_spawn(strand_, pump_to_client(target_sock_), asio::detached);
}

// Charges the whole current total, not a difference. kChunkOverhead is added per chunk so that a
// flood of tiny frames costs more than its payload bytes. Out-of-order data has its own per-stream
// limit, tested first; on that path the charge is left as it was.
std::optional<Refusal> RelayStream::settle_memory_locked() {
    size_t pending = reorder_.pending_bytes() + reorder_.pending_chunks() * kChunkOverhead;
    if (pending > ctx_->limits.max_pending_bytes) return Refusal::StreamMemory;
    size_t queued = queued_bytes_ + to_target_.size() * kChunkOverhead;
    switch (memory_.settle(pending + queued)) {
        case MemoryCharge::kSession: return Refusal::SessionMemory;
        case MemoryCharge::kToken: return Refusal::TokenMemory;
        case MemoryCharge::kProcess: return Refusal::RelayMemory;
        default: return std::nullopt;
    }
}

// Must be called without m_ held, since fail() locks it.
void RelayStream::refuse(Refusal why, std::string_view what) {
    ctx_->load->refusals.note(why, ctx_->log, "reset a stream: " + std::string(what));
    fail(true);
}

asio::awaitable<void> RelayStream::on_data(uint32_t seq, Bytes data, const std::shared_ptr<Carrier>& from) {
    std::optional<Refusal> over;
    bool woke = false;
    {
        std::lock_guard lock(m_);
        if (closed_) co_return;
        in_carriers_.insert(from->serial());
        // Returns the chunks that are now in order. If frame 5 comes before frame 4, the first
        // call yields nothing and the second yields 4 and then 5.
        auto ready = reorder_.push_data(seq, std::move(data));
        for (Bytes& chunk : ready) {
            queued_bytes_ += chunk.size();
            to_target_.push_back(std::move(chunk));
        }
        // The pump is also woken when nothing new is ready but the stream is complete, so that it
        // can pass on the end.
        woke = !ready.empty() || reorder_.complete();
        over = settle_memory_locked();
    }
    if (over) {
        refuse(*over, std::string(refusal_name(*over)) + " budget reached");
        co_return;
    }
    if (woke) writer_wake_.try_send(asio::error_code{}, 0);

    // The data is already queued at this point; the loop just delays the caller while the queue is
    // above its limit.
    while (true) {
        {
            std::lock_guard lock(m_);
            if (closed_ || queued_bytes_ <= ctx_->limits.max_target_queue_bytes) break;
        }
        if (!from->alive()) co_return;
        using namespace asio::experimental::awaitable_operators;
        // Waits for space or for the carrier's end, whichever comes first. Index 1 means the
        // carrier closed; an error from space_ means fail() closed the channel.
        auto woken = co_await (space_.async_receive(use_nothrow) || from->wait_closed());
        if (woken.index() == 1 || std::get<0>(std::get<0>(woken))) co_return;
    }
    // Other readers may be waiting on the same stream; pass the wake-up on.
    space_.try_send(asio::error_code{}, 0);
}

void RelayStream::on_fin(uint32_t final_count) {
    {
        std::lock_guard lock(m_);
        if (closed_) return;
        reorder_.set_fin(final_count);
    }
    // The wake-up is needed even though no data came: if the last chunk was written before the FIN
    // arrived, nothing else would rouse the pump to shut the target's side.
    writer_wake_.try_send(asio::error_code{}, 0);
}

void RelayStream::on_window(uint32_t bytes) {
    {
        std::lock_guard lock(m_);
        if (closed_) return;
        send_credit_.grant(bytes);
    }
    credit_.try_send(asio::error_code{}, 0);
}

// Checks and spends the credit under one lock. pump_to_client() waits here with its chunk in hand
// and reads no more meanwhile, so a slow client holds back the target through TCP.
asio::awaitable<bool> RelayStream::wait_for_credit(size_t n) {
    auto session = session_.lock();
    uint32_t window = session ? session->peer_window() : 0;
    // Drops the strong reference before the wait, so a stream short of credit does not keep its
    // session alive.
    session.reset();
    while (true) {
        {
            std::lock_guard lock(m_);
            if (closed_) co_return false;
            if (send_credit_.may_send(n, window)) {
                send_credit_.on_sent(n);
                co_return true;
            }
        }
        auto [ec, unused] = co_await credit_.async_receive(use_nothrow);
        if (ec) co_return false;
    }
}

asio::awaitable<void> RelayStream::pump_to_target(asio::ip::tcp::socket& sock) {
    auto self = shared_from_this();
    std::vector<Bytes> batch;
    std::vector<asio::const_buffer> bufs;
    while (true) {
        batch.clear();
        bool shut = false;
        size_t batch_bytes = 0;
        {
            std::lock_guard lock(m_);
            if (closed_) co_return;
            // The size is tested before a chunk is added, so the last chunk may carry the batch
            // past the limit: with 100 KiB chunks it takes three, 300 KiB in all. queued_bytes_
            // stays unchanged until the write ends, so on_data() still counts data in flight.
            while (!to_target_.empty() && batch_bytes < kTargetWriteBatch) {
                batch_bytes += to_target_.front().size();
                batch.push_back(std::move(to_target_.front()));
                to_target_.pop_front();
            }
            // The client's FIN takes effect only once every data frame below its count is written.
            shut = batch.empty() && reorder_.complete();
        }
        if (shut) {
            asio::error_code ec;
            // Closes just the sending side: the target sees the end of input and can still reply
            // through pump_to_client().
            sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            {
                std::lock_guard lock(m_);
                upstream_done_ = true;
            }
            finish_if_done();
            co_return;
        }
        if (!batch.empty()) {
            bufs.clear();
            for (const Bytes& b : batch) bufs.emplace_back(asio::buffer(b));
            auto [ec, n] = co_await asio::async_write(sock, std::span<const asio::const_buffer>(bufs), use_nothrow);
            ctx_->load->bytes_to_targets.fetch_add(n, std::memory_order_relaxed);
            std::optional<uint32_t> grant;
            {
                std::lock_guard lock(m_);
                // fail() has already set queued_bytes_ to 0 on a closed stream; subtracting again
                // would wrap the unsigned count around.
                if (!closed_) {
                    queued_bytes_ -= batch_bytes;
                    settle_memory_locked();
                }
                rx_bytes_ += n;
                grant = receive_credit_.on_consumed(n);
            }
            // The buffers can go back to the pool only now, because bufs pointed into them during
            // the write.
            for (Bytes& b : batch) core::frame_buffers().give_back(std::move(b));
            space_.try_send(asio::error_code{}, 0);
            if (ec) {
                fail(true);
                co_return;
            }
            if (grant) co_await deliver(core::Frame::window(id_, *grant), false);
            continue;
        }
        auto [ec, unused] = co_await writer_wake_.async_receive(use_nothrow);
        if (ec) co_return;
    }
}

asio::awaitable<void> RelayStream::pump_to_client(asio::ip::tcp::socket& sock) {
    auto self = shared_from_this();
    uint16_t port;
    bool stripe;
    {
        std::lock_guard lock(m_);
        port = target_.port;
        stripe = target_.stripe;
    }
    auto compression = core::CompressionPolicy::for_port(port);
    const size_t chunk = ctx_->limits.target_read_chunk;
    uint32_t seq = 0;
    while (true) {
        // Read straight into the next frame's payload, after room for its seq; what the read
        // does not fill is cut off when the frame is made.
        Bytes buf = core::frame_buffers().take_uncleared(4 + chunk);
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + 4, chunk), use_nothrow);
        ctx_->load->bytes_from_targets.fetch_add(n, std::memory_order_relaxed);
        // Has to come before the EOF test: fail() shuts the socket down, which can look like an
        // EOF from the target and must not be sent to the client as a normal FIN.
        if (is_closed()) co_return;
        if (ec == asio::error::eof) {
            // seq is the number of data frames sent: after frames 0, 1 and 2 the FIN carries 3.
            if (!co_await deliver(core::Frame::fin(id_, seq), !stripe)) {
                fail(false);
                co_return;
            }
            {
                std::lock_guard lock(m_);
                downstream_done_ = true;
            }
            finish_if_done();
            co_return;
        }
        if (ec) {
            fail(true);
            co_return;
        }
        // No fail() is needed on false, since that result means the stream is already closed.
        if (!co_await wait_for_credit(n)) co_return;
        bool attempt = compression.should_try(n);
        core::Frame frame = core::Frame::data_adaptive_in_place(id_, seq, std::move(buf), n, attempt);
        if (attempt) compression.record(frame.kind == core::kDataDeflate);
        // A striped stream's frames, the first and the FIN included, go wherever they leave
        // soonest: the home carrier may be backed up behind a bulk transfer, and a small
        // reply is all latency.
        if (!co_await deliver(std::move(frame), !stripe)) {
            fail(false);
            co_return;
        }
        {
            std::lock_guard lock(m_);
            tx_bytes_ += n;
        }
        ++seq;
    }
}

// Tries the home carrier at most once and without asking whether it is full; after that the
// session picks. The loop repeats until a carrier takes the frame or the session is gone. It does
// not look at closed_, which lets send_reset() use it after fail().
asio::awaitable<bool> RelayStream::deliver(core::Frame frame, bool home_first) {
    std::shared_ptr<Carrier> home;
    {
        std::lock_guard lock(m_);
        home = home_;
    }
    bool is_data = frame.kind == core::kData || frame.kind == core::kDataDeflate;
    bool try_home = home_first && home;
    while (true) {
        std::shared_ptr<Carrier> carrier;
        if (try_home && home->alive()) {
            carrier = home;
        } else {
            auto session = session_.lock();
            if (!session || session->closed()) co_return false;
            // The generation is read before the pick. If a carrier makes room between the pick and
            // the wait, the number has moved on and wait_past() returns at once, so the wake-up is
            // not missed.
            uint64_t seen = session->room().generation();
            carrier = session->pick_carrier();
            // Even the least loaded carrier is full: wait for whichever makes room first
            // rather than queue behind one that may be stuck in loss recovery.
            if (carrier && carrier->full()) {
                co_await session->room().wait_past(seen);
                continue;
            }
        }
        try_home = false;
        if (!carrier) {
            // Between carriers: the client reconnects within the session's grace period.
            co_await sleep_for(kNoCarrierPoll);
            continue;
        }
        // On false the frame is still here, and the loop offers it to another carrier.
        if (co_await carrier->send_or_keep(frame)) {
            if (is_data) {
                std::lock_guard lock(m_);
                out_carriers_.insert(carrier->serial());
            }
            co_return true;
        }
    }
}

asio::awaitable<void> RelayStream::send_reset() {
    auto self = shared_from_this();
    co_await deliver(core::Frame::reset(id_), true);
}

// Ends both directions at once; the first call wins and later ones return early. Must be called
// without m_ held.
void RelayStream::fail(bool notify_client) {
    bool send_reset_frame;
    int fd;
    {
        std::lock_guard lock(m_);
        if (closed_) return;
        closed_ = true;
        to_target_.clear();
        queued_bytes_ = 0;
        reorder_ = core::ReorderBuffer{};
        memory_.settle(0);
        // Worked out before the next line overwrites downstream_done_. After a FIN has been
        // queued, no RESET follows it.
        send_reset_frame = notify_client && !downstream_done_;
        upstream_done_ = downstream_done_ = true;
        fd = ctl_fd_;
    }
    writer_wake_.close();
    space_.close();
    credit_.close();
    // Shuts the socket down instead of closing it: pending reads and writes of the pumps return,
    // while the descriptor stays valid until the socket object is destroyed.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (send_reset_frame) asio::co_spawn(exec_, send_reset(), asio::detached);
    finish_if_done();
}

// Called by both pumps and by fail(). finalized_ lets one call through, so the homed-stream count
// drops once and the session is told once. The figures are copied under m_, and the log, the
// carrier and the session are called after it is released.
void RelayStream::finish_if_done() {
    bool log;
    std::shared_ptr<Carrier> home;
    size_t in_n, out_n;
    uint64_t rx, tx;
    {
        std::lock_guard lock(m_);
        if (finalized_ || !upstream_done_ || !downstream_done_) return;
        finalized_ = true;
        log = opened_ && ctx_->log_streams;
        home = home_;
        in_n = in_carriers_.size();
        out_n = out_carriers_.size();
        rx = rx_bytes_;
        tx = tx_bytes_;
    }
    if (log)
        ctx_->log.line("stream done: in_carriers=" + std::to_string(in_n) + " out_carriers=" +
                       std::to_string(out_n) + " rx=" + std::to_string(rx) + " tx=" + std::to_string(tx));
    if (home) home->remove_homed_stream();
    if (auto session = session_.lock()) session->stream_finished(id_, this);
}

}  // namespace corvane::relay
