/*
 * Runs both halves of a multiplexed stream: MuxStream sends for the local program, and CarrierPool
 * opens streams and hands incoming frames to them. The halves meet in StreamRecv, found by id in
 * streams_: deliver passes data through its reorder buffer to the event queue, while on_window
 * adds credit and wakes a blocked send_data. open_stream takes a slot under the stream limit, and
 * the MuxStream destructor gives it back. Sending must be over before finish, because FIN carries
 * the frame count. Where locks nest, streams_mu_ is taken before reorder_mu or credit_mu.
 */
#include "client/pool/stream.h"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "client/base/async_sleep.h"
#include "client/pool/carrier_pool.h"

namespace corvane::client {

using asio::use_awaitable;

MuxStream::MuxStream(std::shared_ptr<Carrier> home, std::shared_ptr<CarrierPool> pool,
                     std::shared_ptr<StreamRecv> recv, uint32_t stream_id, bool compress)
    : carrier_(std::move(home)), pool_(std::move(pool)), recv_(std::move(recv)), stream_id_(stream_id),
      compression_(compress) {}

MuxStream::~MuxStream() {
    // Our FIN alone is not enough: with fin_sent_ set but peer_fin_ still false, the stream is
    // dropped half open and gets a RESET.
    if (!reset_sent_.load() && !(fin_sent_.load() && peer_fin_.load())) {
        // No waiting here: queued on the home carrier, else on any live one that has room.
        core::Frame reset = core::Frame::reset(stream_id_);
        if (!carrier_->alive.load() || !carrier_->frames.try_send(reset))
            if (auto other = pool_->pick_carrier()) other->frames.try_send(std::move(reset));
    }
    // Readers blocked on a full event queue must not wait for a consumer that is gone.
    recv_->events->close();
    recv_->credit_wake->close();
    // Gives back the counts that open_stream took; a delivery may have erased the id already, and
    // erasing it again does nothing.
    pool_->open_streams_.fetch_sub(1);
    carrier_->active_streams.fetch_sub(1);
    pool_->remove_stream(stream_id_);
}

asio::awaitable<bool> MuxStream::send_somewhere(core::Frame frame, bool home_first) {
    // The frame is passed as a copy so that it survives a refusal. With home_first it gets up to
    // four tries, one on the home carrier and kSendAttempts on picked ones.
    if (home_first && co_await carrier_->send_frame(frame)) co_return true;
    // A carrier can die while we wait for room on it; then another one takes the frame.
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        auto picked = pool_->pick_carrier();
        if (!picked) co_return false;
        if (co_await picked->send_frame(frame)) co_return true;
    }
    co_return false;
}

asio::awaitable<bool> MuxStream::send_data(ByteView chunk) {
    while (true) {
        {
            std::lock_guard lock(recv_->credit_mu);
            // Checking and charging the credit under one lock keeps a grant from on_window from
            // slipping in between.
            if (recv_->send_credit.may_send(chunk.size(), pool_->peer_window_.load())) {
                recv_->send_credit.on_sent(chunk.size());
                recv_->credit_blocked = false;
                break;
            }
            // Noted only when the wait begins, so a wake-up with too little credit does not move
            // the mark that the stall check compares with.
            if (!recv_->credit_blocked) recv_->blocked_at_losses = pool_->carrier_losses_.load();
            recv_->credit_blocked = true;
        }
        // Closed when the stream is reset or gone: nothing more will be sent.
        if (!co_await recv_->credit_wake->receive()) co_return false;
    }
    // Numbered only after credit is granted, so a sender that gives up while waiting leaves no gap
    // in the sequence.
    uint32_t seq = send_seq_.fetch_add(1);
    // Incompressible uploads stop paying for deflate after a few chunks.
    bool attempt = compression_.should_try(chunk.size());
    core::Frame frame = core::Frame::data_adaptive(stream_id_, seq, chunk, attempt);
    if (attempt) compression_.record(frame.kind == core::kDataDeflate);
    // The first data frame follows its OPEN on the home carrier while that carrier lives.
    co_return co_await send_somewhere(std::move(frame), seq == 0 || !pool_->config().stripe);
}

asio::awaitable<void> MuxStream::consumed(size_t n) {
    // Most often there may be nothing to send: a WINDOW frame goes out only when on_consumed
    // returns a grant.
    if (auto grant = receive_credit_.on_consumed(n))
        co_await send_somewhere(core::Frame::window(stream_id_, *grant), false);
}

asio::awaitable<void> MuxStream::finish() {
    // send_seq_ now equals the number of data frames: chunks 0, 1 and 2 give a FIN with 3. If no
    // carrier takes the FIN, the flag stays false and the destructor resets the stream.
    fin_sent_.store(co_await send_somewhere(core::Frame::fin(stream_id_, send_seq_.load()), true));
}

asio::awaitable<void> MuxStream::abort() {
    // Set before the send and whatever its result, so the destructor does not queue a second
    // RESET.
    reset_sent_.store(true);
    co_await send_somewhere(core::Frame::reset(stream_id_), true);
    pool_->remove_stream(stream_id_);
}

bool CarrierPool::reserve_stream() {
    uint32_t n = open_streams_.load();
    while (n < stream_limit_.load())
        if (open_streams_.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

asio::awaitable<std::unique_ptr<MuxStream>> CarrierPool::open_stream(std::string host, uint16_t port) {
    // Both a live carrier and room under the relay's stream limit, waiting for either at most
    // the open time limit; past the limit the relay would only reset the stream.
    bool reserved = reserve_stream();
    std::shared_ptr<Carrier> carrier = reserved ? pick_carrier() : nullptr;
    for (int attempt = 0; !carrier && attempt < kOpenRetries; ++attempt) {
        co_await sleep_for(kOpenRetryInterval);
        // A slot once taken is kept across retries, so later rounds wait only for a carrier.
        reserved = reserved || reserve_stream();
        carrier = reserved ? pick_carrier() : nullptr;
    }
    if (!carrier) {
        if (reserved) open_streams_.fetch_sub(1);
        co_return nullptr;
    }

    uint32_t id = next_stream_id_.fetch_add(1, std::memory_order_relaxed);
    auto recv = std::make_shared<StreamRecv>();
    {
        // Registered before the OPEN is sent, since a reply that finds no entry in the table is
        // dropped.
        std::lock_guard lock(streams_mu_);
        streams_[id] = recv;
    }
    carrier->active_streams.fetch_add(1);
    total_streams_.fetch_add(1, std::memory_order_relaxed);
    core::Frame open = core::Frame::open(id, host, port, config_.stripe);
    if (!co_await carrier->send_frame(std::move(open))) {
        // No MuxStream exists yet whose destructor would undo these counts, so they are undone by
        // hand.
        carrier->active_streams.fetch_sub(1);
        open_streams_.fetch_sub(1);
        remove_stream(id);
        co_return nullptr;
    }
    // Port 443 normally carries TLS, whose ciphertext does not shrink, so compression is off for
    // it.
    co_return std::make_unique<MuxStream>(carrier, shared_from_this(), recv, id, port != 443);
}

void CarrierPool::remove_stream(uint32_t id) {
    std::lock_guard lock(streams_mu_);
    streams_.erase(id);
}

std::shared_ptr<StreamRecv> CarrierPool::find_stream(uint32_t id) {
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(id);
    // The shared pointer keeps the state usable by a delivery even if the id is erased meanwhile.
    return it == streams_.end() ? nullptr : it->second;
}

asio::awaitable<void> CarrierPool::deliver(core::Frame frame) {
    switch (frame.kind) {
    case core::kData:
    case core::kDataDeflate:
        co_await deliver_data(std::move(frame));
        break;
    case core::kFin:
        co_await deliver_fin(std::move(frame));
        break;
    case core::kReset:
        co_await deliver_reset(frame.stream_id);
        break;
    default:
        break;
    }
}

asio::awaitable<void> CarrierPool::deliver_data(core::Frame frame) {
    const uint32_t id = frame.stream_id;
    auto decoded = core::decode_seq_data(std::move(frame));
    if (!decoded) co_return;
    auto recv = find_stream(id);
    if (!recv) co_return;
    // Held across the sends below, which may suspend. Without it, a reader on another carrier
    // could queue later chunks between the ones released here.
    co_await recv->delivery.lock();
    std::vector<Bytes> ready;
    bool complete;
    {
        // This mutex covers only the buffer work and is released before any co_await, as a
        // coroutine may resume on another thread.
        std::lock_guard lock(recv->reorder_mu);
        ready = recv->reorder.push_data(decoded->seq, std::move(decoded->data));
        complete = recv->reorder.complete();
    }
    bool consumer_gone = false;
    for (Bytes& chunk : ready) {
        StreamEvent ev{StreamEvent::Kind::Data, std::move(chunk)};
        // A refused send means the event queue was closed, as the MuxStream destructor does.
        if (!co_await recv->events->send(std::move(ev))) {
            consumer_gone = true;
            break;
        }
    }
    if (consumer_gone) {
        // Later frames for this id then find no entry and are dropped early.
        remove_stream(id);
    } else if (complete) {
        // Reached when the FIN came before the last missing data; otherwise deliver_fin ends the
        // stream.
        StreamEvent fin{StreamEvent::Kind::Fin, {}};
        co_await recv->events->send(std::move(fin));
        recv->events->close();
        remove_stream(id);
    }
    recv->delivery.unlock();
}

asio::awaitable<void> CarrierPool::deliver_fin(core::Frame frame) {
    uint32_t count = frame.payload.size() >= 4 ? get_u32(frame.payload.data()) : 0;
    auto recv = find_stream(frame.stream_id);
    if (!recv) co_return;
    co_await recv->delivery.lock();
    bool complete;
    {
        std::lock_guard lock(recv->reorder_mu);
        // A FIN can overtake data sent on another carrier. While chunks are missing it is only
        // recorded here, and deliver_data sends the Fin event once the gap is filled.
        recv->reorder.set_fin(count);
        complete = recv->reorder.complete();
    }
    if (complete) {
        StreamEvent fin{StreamEvent::Kind::Fin, {}};
        co_await recv->events->send(std::move(fin));
        recv->events->close();
        remove_stream(frame.stream_id);
    }
    recv->delivery.unlock();
}

asio::awaitable<void> CarrierPool::watch_stalled_streams() {
    while (!shutting_down_.load()) {
        co_await sleep_for(kStallCheckInterval);
        std::vector<uint32_t> stalled;
        {
            std::lock_guard lock(streams_mu_);
            const uint64_t losses = carrier_losses_.load();
            for (auto& [id, recv] : streams_) {
                {
                    std::lock_guard rlock(recv->reorder_mu);
                    const core::ReorderBuffer& r = recv->reorder;
                    if (recv->stall.check(r.waiting_for_gap(), r.next_seq())) {
                        stalled.push_back(id);
                        // Skips the credit check, so an id is listed at most once per round.
                        continue;
                    }
                }
                std::lock_guard clock(recv->credit_mu);
                // A sender blocked with no carrier lost since is just waiting for a slow reader.
                // Blocked at 2 losses, it counts as stalled only once the total differs from 2.
                const bool waiting = recv->credit_blocked && recv->blocked_at_losses != losses;
                if (recv->credit_stall.check(waiting, uint32_t(recv->send_credit.sent()))) stalled.push_back(id);
            }
        }
        // Handled after streams_mu_ is released, because deliver_reset takes that mutex itself and
        // both calls may suspend.
        for (uint32_t id : stalled) {
            // Both ends: the relay drops its side, the local program sees the connection reset.
            if (auto c = pick_carrier()) co_await c->send_frame(core::Frame::reset(id));
            co_await deliver_reset(id);
        }
    }
}

asio::awaitable<void> CarrierPool::on_new_session(uint32_t first_id, ByteView payload) {
    if (payload.size() >= 4) stream_limit_.store(core::client_stream_limit(get_u32(payload.data())));
    std::vector<uint32_t> gone;
    {
        std::lock_guard lock(streams_mu_);
        for (auto& [id, recv] : streams_)
            if (id < first_id) gone.push_back(id);
    }
    for (uint32_t id : gone) co_await deliver_reset(id);
}

void CarrierPool::on_window(uint32_t id, ByteView payload) {
    if (payload.size() < 4) return;
    uint32_t bytes = get_u32(payload.data());
    // Id 0 names no stream: it sets the window that send_data applies to all streams of the pool.
    if (id == 0) {
        peer_window_.store(bytes);
        return;
    }
    auto recv = find_stream(id);
    if (!recv) return;
    {
        std::lock_guard lock(recv->credit_mu);
        recv->send_credit.grant(bytes);
    }
    // The queue holds one wake-up. If it is full, one is already pending, and send_data tests the
    // credit again after each, so merged wake-ups lose nothing.
    recv->credit_wake->try_send(1);
}

asio::awaitable<void> CarrierPool::deliver_reset(uint32_t id) {
    std::shared_ptr<StreamRecv> recv;
    {
        std::lock_guard lock(streams_mu_);
        auto it = streams_.find(id);
        if (it == streams_.end()) co_return;
        // Lookup and removal share one lock, so of two resets for the same id only the first goes
        // on.
        recv = std::move(it->second);
        streams_.erase(it);
    }
    recv->credit_wake->close();  // a sender waiting for room gives up
    // Waits for a delivery in progress, so the Reset event comes after its chunks and not among
    // them.
    co_await recv->delivery.lock();
    StreamEvent reset{StreamEvent::Kind::Reset, {}};
    co_await recv->events->send(std::move(reset));
    recv->events->close();
    recv->delivery.unlock();
}

}  // namespace corvane::client
