// A proxied connection multiplexed over the pool's carriers.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "client/pool/async_queue.h"
#include "core/bytes.h"
#include "core/protocol/reorder_buffer.h"

namespace corvane::client {

class Carrier;
class CarrierPool;

inline constexpr size_t kStreamEventCapacity = 512;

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
    std::shared_ptr<Carrier> carrier_;
    std::shared_ptr<CarrierPool> pool_;
    std::shared_ptr<AsyncQueue<StreamEvent>> events_;
    uint32_t stream_id_;
    std::atomic<uint32_t> send_seq_{0};
    bool compress_;
};

}  // namespace corvane::client
