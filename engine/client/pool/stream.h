// A proxied connection multiplexed over the pool's carriers.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "client/pool/async_queue.h"
#include "core/bytes.h"
#include "core/protocol/frame.h"
#include "core/protocol/reorder_buffer.h"
#include "core/protocol/stall_tracker.h"

namespace corvane::client {

class Carrier;
class CarrierPool;

inline constexpr size_t kStreamEventCapacity = 512;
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
    std::shared_ptr<AsyncQueue<StreamEvent>> events =
        std::make_shared<AsyncQueue<StreamEvent>>(kStreamEventCapacity);
    // Serialises deliveries so events leave in seq order with Fin last.
    AsyncMutex delivery;
    std::mutex reorder_mu;
    core::ReorderBuffer reorder;
    // Under reorder_mu, from the pool's stall check only.
    core::StallTracker stall{core::kStallChecks};
};

class MuxStream {
public:
    MuxStream(std::shared_ptr<Carrier> home, std::shared_ptr<CarrierPool> pool,
              std::shared_ptr<AsyncQueue<StreamEvent>> events, uint32_t stream_id, bool compress);
    ~MuxStream();
    MuxStream(const MuxStream&) = delete;
    MuxStream& operator=(const MuxStream&) = delete;

    // True once the chunk's frame is queued on some carrier.
    asio::awaitable<bool> send_data(ByteView chunk);
    asio::awaitable<void> finish();
    asio::awaitable<void> abort();

    AsyncQueue<StreamEvent>& events() { return *events_; }
    uint32_t stream_id() const { return stream_id_; }
    const std::shared_ptr<Carrier>& home() const { return carrier_; }
    uint32_t sent_frames() const { return send_seq_.load(); }

private:
    // On the home carrier when `home_first`, else (or when it refuses) the least-loaded live one.
    asio::awaitable<bool> send_somewhere(core::Frame frame, bool home_first);

    std::shared_ptr<Carrier> carrier_;
    std::shared_ptr<CarrierPool> pool_;
    std::shared_ptr<AsyncQueue<StreamEvent>> events_;
    uint32_t stream_id_;
    std::atomic<uint32_t> send_seq_{0};
    bool compress_;
};

}  // namespace corvane::client
