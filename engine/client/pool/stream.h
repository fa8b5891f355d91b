// A proxied connection multiplexed over the pool's carriers.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/async_queue.h"
#include "core/bytes.h"
#include "core/protocol/compression_policy.h"
#include "core/protocol/frame.h"
#include "core/protocol/reorder_buffer.h"
#include "core/protocol/stall_tracker.h"
#include "core/protocol/stream_credit.h"

namespace corvane::client {

class Carrier;
class CarrierPool;

// The relay keeps each stream's undelivered data under our receive window, so the event queue
// is bounded by bytes; its length only has to hold a window's worth of small chunks.
inline constexpr size_t kStreamEventCapacity = 16384;
// Bytes the relay may send on one stream before the local program reads them.
inline constexpr uint32_t kStreamReceiveWindow = 4u << 20;
// A stream missing a frame (lost with a carrier, say) is reset after kStallChecks checks,
// one per kStallCheckInterval, without progress.
inline constexpr auto kStallCheckInterval = core::kStalledStreamReset / core::kStallChecks;
// Picks of another carrier before a frame is given up.
inline constexpr int kSendAttempts = 3;

struct StreamEvent {
    enum class Kind { Data, Fin, Reset } kind = Kind::Data;
    Bytes data;
};

// Receive state, shared between the stream table and the carrier readers delivering to it.
struct StreamRecv {
    std::shared_ptr<net::AsyncQueue<StreamEvent>> events =
        std::make_shared<net::AsyncQueue<StreamEvent>>(kStreamEventCapacity);
    // Serialises deliveries so events leave in seq order with Fin last.
    net::AsyncMutex delivery;
    std::mutex reorder_mu;
    core::ReorderBuffer reorder;
    // Under reorder_mu, from the pool's stall check only.
    core::StallTracker stall{core::kStallChecks};
    // What this side may still send; woken on grants and closed with the stream.
    std::mutex credit_mu;
    core::SendCredit send_credit;
    // Under credit_mu: the sender waits for a grant, and how many carriers the pool had lost
    // when it began. Data lost with a carrier is never granted back, so a sender that waits
    // past a carrier loss without progress is reset by the stall check, like a reader.
    bool credit_blocked = false;
    uint64_t blocked_at_losses = 0;
    core::StallTracker credit_stall{core::kStallChecks};
    std::shared_ptr<net::AsyncQueue<char>> credit_wake = std::make_shared<net::AsyncQueue<char>>(1);
};

class MuxStream {
public:
    MuxStream(std::shared_ptr<Carrier> home, std::shared_ptr<CarrierPool> pool, std::shared_ptr<StreamRecv> recv,
              uint32_t stream_id, bool compress);
    ~MuxStream();
    MuxStream(const MuxStream&) = delete;
    MuxStream& operator=(const MuxStream&) = delete;

    // True once the chunk's frame is queued on some carrier; waits while the relay's window
    // for this stream is used up.
    asio::awaitable<bool> send_data(ByteView chunk);
    // The local program took n bytes of the stream's data; hands them back to the relay.
    asio::awaitable<void> consumed(size_t n);
    asio::awaitable<void> finish();
    asio::awaitable<void> abort();

    net::AsyncQueue<StreamEvent>& events() { return *recv_->events; }
    // The relay's FIN was taken from events(): with ours sent, the stream is complete.
    void note_peer_fin() { peer_fin_.store(true); }
    uint32_t stream_id() const { return stream_id_; }
    const std::shared_ptr<Carrier>& home() const { return carrier_; }
    uint32_t sent_frames() const { return send_seq_.load(); }

private:
    // On the home carrier when `home_first`, else (or when it refuses) the least-loaded live one.
    asio::awaitable<bool> send_somewhere(core::Frame frame, bool home_first);

    std::shared_ptr<Carrier> carrier_;
    std::shared_ptr<CarrierPool> pool_;
    std::shared_ptr<StreamRecv> recv_;
    uint32_t stream_id_;
    core::ReceiveCredit receive_credit_{kStreamReceiveWindow};  // from the events' reader only
    std::atomic<uint32_t> send_seq_{0};
    core::CompressionPolicy compression_;  // from the sending side only
    // How the stream ended so far. One that is dropped before both FINs or a RESET has gone
    // its way is reset on the way out, so the relay never holds it (and its target) for ever.
    std::atomic<bool> fin_sent_{false};
    std::atomic<bool> peer_fin_{false};
    std::atomic<bool> reset_sent_{false};
};

}  // namespace corvane::client
