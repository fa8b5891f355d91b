// Frames leave a carrier in batches: one write carries the frame its writer woke for and
// whatever else is queued behind it, sealed in queue order.
#pragma once
#include <asio/buffer.hpp>
#include <cstddef>
#include <vector>

#include "core/bytes.h"
#include "core/protocol/frame_cipher.h"
#include "core/protocol/frame.h"
#include "core/protocol/frame_buffers.h"
#include "net/async_queue.h"

namespace corvane::net {

// Frames are gathered until one write holds this much (plus the frame that crossed it).
inline constexpr size_t kFrameBatchBytes = 48 * 1024;
// Room for a full batch and one maximum frame past it.
inline constexpr size_t kFrameBatchCapacity = kFrameBatchBytes + 16 * 1024;

// Takes frames from `queue` into `add` while `batch_bytes()` is under kFrameBatchBytes;
// returns how many it took.
template <class Add, class BatchBytes>
size_t take_queued_frames(AsyncQueue<core::Frame>& queue, BatchBytes batch_bytes, Add add) {
    size_t taken = 0;
    while (batch_bytes() < kFrameBatchBytes) {
        auto next = queue.try_receive();
        if (!next) break;
        ++taken;
        add(*next);
    }
    return taken;
}

// Replaces out's contents with `first` and then frames taken from `queue` while out holds
// less than kFrameBatchBytes. Each frame's payload buffer goes back to the pool once encoded.
// Returns how many frames it took from the queue.
inline size_t encode_frame_batch(core::Frame& first, AsyncQueue<core::Frame>& queue, core::FrameSealer& send,
                                 Bytes& out) {
    auto encode = [&](core::Frame& f) {
        send.seal_into(f, out);
        core::frame_buffers().give_back(std::move(f.payload));
    };
    out.clear();
    encode(first);
    return take_queued_frames(queue, [&] { return out.size(); }, encode);
}

// The same batch, written without copying the payloads: each large payload is sealed where
// it is and written from there; headers, tags and small payloads share one side buffer.
class GatheredFrameBatch {
public:
    // Payloads below this size are copied beside their header rather than written on their own.
    static constexpr size_t kOwnBufferPayload = 512;

    GatheredFrameBatch() { side_.reserve(4096); }

    // Takes `first` and then frames from `queue` while the batch holds less than
    // kFrameBatchBytes. Returns how many frames it took from the queue. Call clear() between.
    size_t fill(core::Frame first, AsyncQueue<core::Frame>& queue, core::FrameSealer& send) {
        add(std::move(first), send);
        size_t taken = take_queued_frames(queue, [this] { return bytes_; },
                                          [&](core::Frame& f) { add(std::move(f), send); });
        for (const Piece& p : pieces_)
            buffers_.emplace_back(p.data ? p.data : side_.data() + p.side_offset, p.len);
        return taken;
    }

    // The batch's wire bytes, in order, for one gathered write.
    const std::vector<asio::const_buffer>& buffers() const { return buffers_; }
    size_t bytes() const { return bytes_; }

    // Gives the payload buffers back to the pool and empties the batch; after the write.
    void clear() {
        for (core::Frame& f : frames_) core::frame_buffers().give_back(std::move(f.payload));
        frames_.clear();
        side_.clear();
        pieces_.clear();
        buffers_.clear();
        bytes_ = 0;
    }

private:
    // A run of the side buffer (data null) or one frame's payload.
    struct Piece {
        const uint8_t* data;
        size_t side_offset;
        size_t len;
    };

    void add(core::Frame frame, core::FrameSealer& send) {
        bytes_ += send.wire_size(frame.payload.size());
        const size_t start = side_.size();
        send.seal_header_into(frame, side_);
        const bool own_buffer = frame.payload.size() >= kOwnBufferPayload;
        if (!own_buffer) {
            const size_t at = side_.size();
            side_.insert(side_.end(), frame.payload.begin(), frame.payload.end());
            send.seal_payload_in_place(std::span<uint8_t>(side_.data() + at, frame.payload.size()), side_);
        }
        add_side_piece(start);
        if (!own_buffer) return;
        const size_t tag_at = side_.size();
        send.seal_payload_in_place(frame.payload, side_);
        // Moving the frame keeps its payload where it is.
        pieces_.push_back({frame.payload.data(), 0, frame.payload.size()});
        add_side_piece(tag_at);
        frames_.push_back(std::move(frame));
    }

    // side_[from, end) goes out next; side pieces in a row are one run of side_.
    void add_side_piece(size_t from) {
        const size_t len = side_.size() - from;
        if (len == 0) return;
        if (!pieces_.empty() && !pieces_.back().data) pieces_.back().len += len;
        else pieces_.push_back({nullptr, from, len});
    }

    std::vector<core::Frame> frames_;  // whose payloads the pieces point into
    Bytes side_;
    std::vector<Piece> pieces_;
    std::vector<asio::const_buffer> buffers_;
    size_t bytes_ = 0;
};

}  // namespace corvane::net
