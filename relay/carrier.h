// One accepted, authenticated carrier connection: a frame reader, a batching
// writer task fed by a bounded queue, and the load that steers frames to it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>

#include "core/protocol/frame_cipher.h"
#include "core/protocol/frame.h"
#include "net/async_queue.h"
#include "net/carrier_reader.h"
#include "net/load_meter.h"
#include "core/result.h"
#include "relay/allowance.h"
#include "relay/room_signal.h"

namespace corvane::relay {

class Carrier : public std::enable_shared_from_this<Carrier> {
public:
    // Keystream carriers: the 32-bit block counter must never wrap within one direction, so
    // a carrier that has moved this much is closed and the client reconnects with fresh keys.
    // Sealed carriers number their records in 64 bits and have no such limit.
    static constexpr uint64_t kMaxKeystreamBytes = (uint64_t(1) << 38) - (uint64_t(1) << 20);
    // A carrier's connection is read and written through descriptors of its own.
    static constexpr size_t kDescriptors = 3;

    // Takes the authenticated socket; early holds bytes read past the hello (still sealed).
    // `descriptors` is released with the carrier's descriptors.
    Carrier(asio::ip::tcp::socket sock, core::FrameSealer send, core::FrameOpener recv, Bytes early,
            size_t queue_frames, AllowanceHold descriptors = {});
    ~Carrier();
    // Its descriptors' part of its token's share, released with them. Set once, by the
    // session it joins.
    void keep_token_share(AllowanceHold share) { token_share_ = std::move(share); }
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;

    // Distinct per carrier for the life of the process.
    uint64_t serial() const { return serial_; }
    const std::string& peer() const { return peer_; }
    bool alive() const { return alive_.load(std::memory_order_acquire); }

    // Queues a frame for the writer, waiting while the queue is full. False when the carrier
    // is dead or dies while waiting; the frame is then not sent.
    asio::awaitable<bool> send(core::Frame frame) { co_return co_await send_or_keep(frame); }
    // The same, but on false the frame is still the caller's, for another carrier.
    asio::awaitable<bool> send_or_keep(core::Frame& frame);

    // Next frame from the client; an error at end of stream or on a read failure.
    // Only the carrier's reader task calls it.
    asio::awaitable<Result<core::Frame>> read_frame();

    // Returns once the carrier is dead (at once if it already is). Cancellable.
    asio::awaitable<void> wait_closed();
    // True when the client has left a frame half sent for longer than `limit`.
    bool stuck_mid_frame(std::chrono::milliseconds limit) const;
    // True when no whole frame has come from the client for longer than `limit`.
    bool silent_for(std::chrono::milliseconds limit) const { return reader_.silent_for(limit); }

    // Drains the queue to the socket until the carrier dies. Spawn once.
    asio::awaitable<void> run_writer();

    double score() const;
    // Frames waiting for the writer: the first thing a sender looks at (see Session::pick_carrier).
    size_t queued() const { return queued_.load(std::memory_order_relaxed); }
    bool full() const { return queued() >= queue_frames_; }
    // Told whenever the writer takes frames off the queue, and when the carrier dies.
    // Set once, before the writer starts.
    void set_room_signal(std::shared_ptr<RoomSignal> room) { room_ = std::move(room); }
    void add_homed_stream() { homed_.fetch_add(1, std::memory_order_relaxed); }
    void remove_homed_stream() { homed_.fetch_sub(1, std::memory_order_relaxed); }

    // Marks the carrier dead and wakes its reader, writer and waiting senders. Any thread.
    void close();

private:
    // Closing it wakes senders waiting for room as well as the writer.
    using FrameQueue = net::AsyncQueue<core::Frame>;
    // Never sent on; closed when the carrier dies, which wakes every wait_closed().
    using DeathSignal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

    const uint64_t serial_;
    std::string peer_;
    // The reader and the writer each own a descriptor of the same connection, so they can
    // run on different threads; ctl_fd_ is only ever shut down, from any thread.
    asio::ip::tcp::socket read_sock_;
    asio::ip::tcp::socket write_sock_;
    int ctl_fd_ = -1;
    core::FrameSealer send_;
    net::LoadMeter load_;        // bytes read and frames queued; before reader_, which feeds it
    net::CarrierReader reader_;  // on read_sock_
    uint64_t bytes_out_ = 0;  // keystream used by send_
    FrameQueue queue_;
    DeathSignal death_;
    AllowanceHold descriptors_;
    AllowanceHold token_share_;
    const size_t queue_frames_;
    std::shared_ptr<RoomSignal> room_;
    std::atomic<size_t> queued_{0};
    std::atomic<size_t> homed_{0};
    std::atomic<bool> alive_{true};
};

}  // namespace corvane::relay
