/*
 * Cuts socket bytes into frames in two waits: first for a header, then for the payload whose size
 * that header gives. Both loops call read_more until [pos_, end_) holds enough, and pos_ moves
 * only once the whole frame has opened. read_more makes the room, by shifting unread bytes to the
 * front or growing the buffer, and enforces the keystream limit. Other threads can watch progress
 * through two atomic time stamps without touching the buffer.
 */
#include "net/carrier_reader.h"

#include <algorithm>
#include <string>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "core/protocol/frame_buffers.h"

namespace corvane::net {
namespace {

int64_t steady_now_ns() {
    return std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

CarrierReader::CarrierReader(asio::ip::tcp::socket& sock, core::FrameOpener opener, Options options, Bytes early)
    : sock_(sock),
      opener_(opener),
      max_keystream_bytes_(options.max_keystream_bytes),
      on_bytes_read_(std::move(options.on_bytes_read)),
      buf_(std::move(early)) {
    // The early bytes become the unread range [0, end_) and free room is added behind them, so the
    // first read_frame may finish without reading the socket.
    end_ = buf_.size();
    if (end_ > 0 && on_bytes_read_) on_bytes_read_(end_);
    buf_.resize(end_ + options.buffer_bytes);
    last_frame_.store(steady_now_ns(), std::memory_order_relaxed);
}

bool CarrierReader::silent_for(std::chrono::nanoseconds limit) const {
    return steady_now_ns() - last_frame_.load(std::memory_order_relaxed) > limit.count();
}

bool CarrierReader::stuck_mid_frame(std::chrono::nanoseconds limit) const {
    // Loaded once, because the reading coroutine may reset it to 0 between the test and the
    // subtraction.
    int64_t since = partial_since_.load(std::memory_order_relaxed);
    return since != 0 && steady_now_ns() - since > limit.count();
}

void CarrierReader::note_partial_frame() {
    if (partial_since_.load(std::memory_order_relaxed) != 0) return;
    int64_t now = steady_now_ns();
    // 0 means no partial frame, so a clock reading of exactly 0 is stored as 1.
    partial_since_.store(now == 0 ? 1 : now, std::memory_order_relaxed);
}

asio::awaitable<Result<Unit>> CarrierReader::read_more() {
    constexpr size_t kMinRoom = 16 * 1024;
    // With 131,072 bytes of buffer, pos_ 120,000 and end_ 125,000, only 6,072 are free: the 5,000
    // unread bytes move to the front and 126,072 become free. Pointers into buf_ do not survive
    // this call.
    if (buf_.size() - end_ < kMinRoom) {
        std::copy(buf_.begin() + ptrdiff_t(pos_), buf_.begin() + ptrdiff_t(end_), buf_.begin());
        end_ -= pos_;
        pos_ = 0;
        // A frame may be up to 65,542 bytes; keep room for one plus a read.
        if (buf_.size() - end_ < kMinRoom) buf_.resize(end_ + 4 * kMinRoom);
    }
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
    // End of stream also arrives as an error code, so a peer's orderly close is reported as Io
    // too.
    if (ec) co_return make_error(ErrorCategory::Io, ec.message());
    bytes_in_ += n;
    if (bytes_in_ > max_keystream_bytes_) co_return make_error(ErrorCategory::Protocol, "carrier keystream used up");
    end_ += n;
    if (on_bytes_read_) on_bytes_read_(n);
    co_return Unit{};
}

asio::awaitable<Result<core::Frame>> CarrierReader::read_frame() {
    const size_t header_len = opener_.header_wire_len();
    while (!holds(header_len)) {
        // Waiting with nothing buffered is plain idleness between frames and must not start the
        // stuck clock.
        if (end_ > pos_) note_partial_frame();
        auto r = co_await read_more();
        if (!r) co_return r.error();
    }
    // Opened before the rest of its frame is waited for: a length that fails its tag is never
    // waited on. A failed read ends the reader.
    auto h = opener_.open_header(buf_.data() + pos_);
    if (!h) co_return make_error(ErrorCategory::Auth, std::string(kErrFrameAuth));
    const size_t total = header_len + opener_.payload_wire_len(h->length);
    while (!holds(total)) {
        note_partial_frame();
        auto r = co_await read_more();
        if (!r) co_return r.error();
    }
    core::Frame f{h->kind, h->stream_id, core::frame_buffers().take_uncleared(h->length)};
    // The address is worked out afresh because read_more may have moved or reallocated the buffer
    // since the header was opened.
    if (!opener_.open_payload(buf_.data() + pos_ + header_len, h->length, f.payload.data())) {
        core::frame_buffers().give_back(std::move(f.payload));
        co_return make_error(ErrorCategory::Auth, std::string(kErrFrameAuth));
    }
    pos_ += total;
    // A drained buffer rewinds to its start, which gives the next read full room without a copy.
    if (pos_ == end_) pos_ = end_ = 0;
    partial_since_.store(0, std::memory_order_relaxed);
    last_frame_.store(steady_now_ns(), std::memory_order_relaxed);
    co_return f;
}

}  // namespace corvane::net
