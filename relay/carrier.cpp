#include "relay/carrier.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/write.hpp>

#include "relay/async_util.h"

namespace corvane::relay {

namespace {
std::atomic<uint64_t> g_next_serial{1};

std::string endpoint_text(const asio::ip::tcp::socket& s) {
    asio::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "?";
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}
}  // namespace

Carrier::Carrier(asio::ip::tcp::socket sock, core::CipherPair ciphers, Bytes early, size_t queue_frames,
                 AllowanceHold descriptors)
    : serial_(g_next_serial.fetch_add(1)),
      peer_(endpoint_text(sock)),
      read_sock_(std::move(sock)),
      write_sock_(read_sock_.get_executor()),
      send_(ciphers.send),
      recv_(ciphers.recv),
      rbuf_(std::move(early)),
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
        if (wfd >= 0 && !write_sock_.is_open()) ::close(wfd);
        alive_ = false;
    }
    rend_ = rbuf_.size();
    recv_.apply_keystream(rbuf_.data(), rend_);
    rbuf_.resize(rend_ + 128 * 1024);
}

Carrier::~Carrier() {
    if (ctl_fd_ >= 0) ::close(ctl_fd_);
}

void Carrier::close() {
    alive_.store(false, std::memory_order_release);
    queue_.close();
    death_.close();
    if (ctl_fd_ >= 0) ::shutdown(ctl_fd_, SHUT_RDWR);
    if (room_) room_->notify_all();
}

double Carrier::score() const {
    return load_score(load_.decayed(), homed_.load(std::memory_order_relaxed),
                      queued_.load(std::memory_order_relaxed));
}

asio::awaitable<bool> Carrier::send(core::Frame frame) {
    if (!alive()) co_return false;
    load_.record(frame.wire_size());
    queued_.fetch_add(1, std::memory_order_relaxed);
    bool queued = co_await queue_.send(std::move(frame));
    if (!queued) {
        queued_.fetch_sub(1, std::memory_order_relaxed);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Carrier::wait_closed() {
    co_await death_.async_receive(use_nothrow);
}

bool Carrier::stuck_mid_frame(std::chrono::milliseconds limit) const {
    int64_t since = partial_since_.load(std::memory_order_relaxed);
    if (since == 0) return false;
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::nanoseconds(now).count() - since > std::chrono::nanoseconds(limit).count();
}

void Carrier::note_partial_frame() {
    if (partial_since_.load(std::memory_order_relaxed) != 0) return;
    auto now = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
    partial_since_.store(now == 0 ? 1 : now, std::memory_order_relaxed);
}

asio::awaitable<void> Carrier::run_writer() {
    auto self = shared_from_this();
    Bytes out;
    out.reserve(kWriteBatchBytes + 16 * 1024);
    while (true) {
        auto first = co_await queue_.receive();
        if (!first || !alive()) break;
        queued_.fetch_sub(1, std::memory_order_relaxed);
        out.clear();
        first->encode_into(send_, out);
        while (out.size() < kWriteBatchBytes) {
            auto next = queue_.try_receive();
            if (!next) break;
            queued_.fetch_sub(1, std::memory_order_relaxed);
            next->encode_into(send_, out);
        }
        if (room_) room_->notify_all();
        bytes_out_ += out.size();
        auto [wec, n] = co_await asio::async_write(write_sock_, asio::buffer(out), use_nothrow);
        if (wec || bytes_out_ > kMaxKeystreamBytes) break;
    }
    close();
}

bool Carrier::fill_to(size_t n) { return rend_ - rpos_ >= n; }

asio::awaitable<Result<Unit>> Carrier::read_more() {
    constexpr size_t kMinRoom = 16 * 1024;
    if (rbuf_.size() - rend_ < kMinRoom) {
        std::copy(rbuf_.begin() + ptrdiff_t(rpos_), rbuf_.begin() + ptrdiff_t(rend_), rbuf_.begin());
        rend_ -= rpos_;
        rpos_ = 0;
        // A frame may be up to 65,542 bytes; keep room for one plus a read.
        if (rbuf_.size() - rend_ < kMinRoom) rbuf_.resize(rend_ + 4 * kMinRoom);
    }
    auto [ec, n] = co_await read_sock_.async_read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
                                                       use_nothrow);
    if (ec) co_return make_error(ErrorCategory::Io, ec.message());
    bytes_in_ += n;
    if (bytes_in_ > kMaxKeystreamBytes) co_return make_error(ErrorCategory::Protocol, "carrier keystream used up");
    // Every byte after the hello belongs to the frame stream, so decrypting on arrival keeps
    // the keystream in step with the wire.
    recv_.apply_keystream(rbuf_.data() + rend_, n);
    rend_ += n;
    co_return Unit{};
}

asio::awaitable<Result<core::Frame>> Carrier::read_frame() {
    while (!fill_to(core::kFrameHeaderLen)) {
        if (rend_ > rpos_) note_partial_frame();
        auto r = co_await read_more();
        if (!r) co_return r.error();
    }
    core::FrameHeader h = core::parse_frame_header(rbuf_.data() + rpos_);
    size_t total = core::kFrameHeaderLen + h.length;
    while (!fill_to(total)) {
        note_partial_frame();
        auto r = co_await read_more();
        if (!r) co_return r.error();
    }
    const uint8_t* p = rbuf_.data() + rpos_ + core::kFrameHeaderLen;
    core::Frame f{h.kind, h.stream_id, Bytes(p, p + h.length)};
    rpos_ += total;
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    partial_since_.store(0, std::memory_order_relaxed);
    co_return f;
}

}  // namespace corvane::relay
