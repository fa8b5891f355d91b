/*
 * Runs one client connection over three descriptors, one each for reading, writing and shutting
 * down. Senders count a frame in queued_ and put it on queue_; run_writer takes frames off in
 * batches, passes them through send_ and writes them out. When the writer stops it calls close(),
 * which marks the carrier dead and wakes whoever waits on it.
 */
#include "relay/carrier.h"

#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include <asio/write.hpp>

#include "net/endpoint_text.h"
#include "net/frame_batch.h"
#include "relay/async_util.h"

namespace corvane::relay {

namespace {
std::atomic<uint64_t> g_next_serial{1};

std::string peer_text(const asio::ip::tcp::socket& s) {
    asio::error_code ec;
    auto ep = s.remote_endpoint(ec);
    return ec ? "?" : net::endpoint_text(ep);
}
}  // namespace

Carrier::Carrier(asio::ip::tcp::socket sock, core::FrameSealer send, core::FrameOpener recv, Bytes early,
                 size_t queue_frames, AllowanceHold descriptors)
    : serial_(g_next_serial.fetch_add(1)),
      peer_(peer_text(sock)),
      read_sock_(std::move(sock)),
      write_sock_(read_sock_.get_executor()),
      send_(send),
      reader_(read_sock_, recv,
              {.max_keystream_bytes = recv.sealed() ? std::numeric_limits<uint64_t>::max() : kMaxKeystreamBytes,
               .on_bytes_read = [this](size_t n) { load_.record(n); }},
              std::move(early)),
      queue_(queue_frames),
      death_(read_sock_.get_executor(), 0),
      descriptors_(std::move(descriptors)),
      queue_frames_(queue_frames) {
    int fd = read_sock_.native_handle();
    int wfd = ::dup(fd);
    ctl_fd_ = ::dup(fd);
    asio::error_code ec;
    if (wfd >= 0) write_sock_.assign(read_sock_.local_endpoint(ec).protocol(), wfd, ec);
    if (wfd < 0 || ctl_fd_ < 0 || ec) {
        // Here write_sock_ never took wfd over, so nothing else would close it; ctl_fd_ is left to
        // the destructor.
        if (wfd >= 0 && !write_sock_.is_open()) ::close(wfd);
        alive_ = false;
    }
}

Carrier::~Carrier() {
    if (ctl_fd_ >= 0) ::close(ctl_fd_);
}

void Carrier::close() {
    alive_.store(false, std::memory_order_release);
    queue_.close();
    death_.close();
    // Shutdown acts on the connection behind all three descriptors, so pending reads and writes
    // end without this thread touching asio sockets that other threads may be using.
    if (ctl_fd_ >= 0) ::shutdown(ctl_fd_, SHUT_RDWR);
    if (room_) room_->notify_all();
}

double Carrier::score() const {
    return net::load_score(load_.decayed(), homed_.load(std::memory_order_relaxed),
                      queued_.load(std::memory_order_relaxed));
}

asio::awaitable<bool> Carrier::send_or_keep(core::Frame& frame) {
    if (!alive()) co_return false;
    load_.record(frame.wire_size());
    // Counted before queueing, because the writer may take the frame and subtract it before this
    // coroutine resumes, which would wrap the unsigned counter below zero. Senders still waiting
    // for room are therefore counted too.
    queued_.fetch_add(1, std::memory_order_relaxed);
    bool queued = co_await queue_.send_or_keep(frame);
    if (!queued) {
        queued_.fetch_sub(1, std::memory_order_relaxed);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Carrier::wait_closed() {
    co_await death_.async_receive(use_nothrow);
}

bool Carrier::stuck_mid_frame(std::chrono::milliseconds limit) const { return reader_.stuck_mid_frame(limit); }

asio::awaitable<void> Carrier::run_writer() {
    auto self = shared_from_this();
    net::GatheredFrameBatch batch;
    while (true) {
        auto first = co_await queue_.receive();
        if (!first || !alive()) break;
        queued_.fetch_sub(1, std::memory_order_relaxed);
        size_t more = batch.fill(std::move(*first), queue_, send_);
        queued_.fetch_sub(more, std::memory_order_relaxed);
        if (room_) room_->notify_all();
        bytes_out_ += batch.bytes();
        auto [wec, n] = co_await asio::async_write(write_sock_, std::span<const asio::const_buffer>(batch.buffers()),
                                                   use_nothrow);
        batch.clear();
        // The total already includes this batch. The limit sits 1 MiB under 2^38 bytes, which
        // leaves that margin for the batch that crosses it.
        if (wec || (!send_.sealed() && bytes_out_ > kMaxKeystreamBytes)) break;
    }
    close();
}

asio::awaitable<Result<core::Frame>> Carrier::read_frame() { co_return co_await reader_.read_frame(); }

}  // namespace corvane::relay
