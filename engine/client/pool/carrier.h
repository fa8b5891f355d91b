// One sealed TCP connection to the relay: a writer task, a pinger task that also watches the
// carrier's liveness, and the reader loop run by the pool's maintenance task.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "net/async_queue.h"
#include "net/load_meter.h"
#include "core/protocol/frame_cipher.h"
#include "core/protocol/frame.h"

namespace corvane::client {

inline constexpr size_t kCarrierQueueCapacity = 128;
inline constexpr auto kFirstPingDelay = std::chrono::milliseconds(200);
inline constexpr auto kPingInterval = std::chrono::seconds(15);
// The relay sends its first frame as soon as it has checked the hello: one round trip, so
// this is only for a peer that took the hello and says nothing.
inline constexpr auto kFirstFrameTimeout = std::chrono::seconds(10);
// Nothing valid (no frame, not even a PONG) for two PINGs and a margin: the carrier is dead
// or its bytes go nowhere, and is replaced.
inline constexpr auto kCarrierSilence = std::chrono::seconds(35);
// How often the pinger looks at the time since the last frame.
inline constexpr auto kLivenessTick = std::chrono::milliseconds(250);

struct Liveness {
    std::chrono::milliseconds first_frame = kFirstFrameTimeout;
    std::chrono::milliseconds silence = kCarrierSilence;
};

using Counter = std::shared_ptr<std::atomic<uint64_t>>;

class Carrier : public std::enable_shared_from_this<Carrier> {
public:
    Carrier(Counter tx_total, Counter rx_total, Liveness liveness = {});

    // Waits while 128 frames are queued; false when the carrier is dead or its queue closed.
    asio::awaitable<bool> send_frame(core::Frame frame);
    void record_bytes(uint64_t n, bool is_tx);
    // Lower is better.
    double score() const;

    // Marks the carrier dead and closes its queue; the writer drains what is queued.
    void close_queue();
    // close_queue, plus: stop the pinger and shut the socket so the writer ends at once.
    void close();

    void handle_pong(ByteView payload);
    // A whole, authenticated frame came in. Reader only.
    void note_frame();
    // The pinger closed the carrier: no first frame in time, or silent too long.
    bool went_silent() const { return went_silent_.load(); }

    std::atomic<uint32_t> active_streams{0};
    std::atomic<uint64_t> rtt_ms{0};
    std::atomic<bool> alive{true};
    // A frame has come from the relay: it accepted the hello and traffic can flow. Frames go
    // only to carriers heard from, so none is lost to a relay that refuses the hello.
    std::atomic<bool> heard{false};
    // Streams with lower ids were opened before this carrier was installed.
    std::atomic<uint32_t> first_stream_id{0};
    net::AsyncQueue<core::Frame> frames{kCarrierQueueCapacity};

    // Wiring set up by connect_one.
    void start_tasks(asio::any_io_executor ex, asio::ip::tcp::socket write_half, core::FrameSealer send);

private:
    // True when the carrier has gone longer than its liveness allows without a frame.
    bool overdue() const;

    asio::awaitable<void> writer(asio::ip::tcp::socket sock, core::FrameSealer send);
    asio::awaitable<void> pinger();

    Counter tx_total_;
    Counter rx_total_;
    net::LoadMeter load_;
    // The writer's socket, shut down by close(); -1 once the writer has closed it, so a
    // reused descriptor number is never touched.
    std::mutex fd_mu_;
    int fd_ = -1;
    const Liveness liveness_;
    // Steady-clock nanoseconds of the last frame, or of the carrier's creation.
    std::atomic<int64_t> last_frame_ns_;
    std::atomic<bool> went_silent_{false};
    std::shared_ptr<asio::steady_timer> ping_timer_;
    asio::any_io_executor ping_executor_;
};

uint64_t unix_millis_now();

}  // namespace corvane::client
