/*
 * Keeps a stream's bytes in order in both directions. Incoming bytes sit in one flat buffer with a
 * moving read position; outgoing ones stay in the chunks they were queued in, so slices handed out
 * keep pointing at valid memory. A sender takes unsent slices, reports through advance what went
 * into packets, and chunks return to the frame pool once acknowledged or cleared.
 */
#include "net/quic/stream_buffers.h"

#include <algorithm>
#include <cstring>

#include "core/protocol/frame_buffers.h"

namespace corvane::quic {

void ReceiveBuffer::push(const uint8_t* data, size_t len) {
    if (len == 0) return;
    // Reclaim the consumed front once it outweighs what is left.
    if (head_ > 0 && head_ >= buf_.size() - head_) {
        // With 6000 of 10000 bytes read, 6000 >= 4000 and the erase moves 4000 bytes down; at 4000
        // read it waits. A move therefore never copies more than was consumed.
        buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(head_));
        head_ = 0;
    }
    buf_.insert(buf_.end(), data, data + len);
    buffered_ += len;
}

size_t ReceiveBuffer::read(std::span<uint8_t> buf) {
    size_t n = std::min<size_t>(buf.size(), buf_.size() - head_);
    if (n == 0) return 0;
    std::memcpy(buf.data(), buf_.data() + head_, n);
    head_ += n;
    if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
    }
    buffered_ -= n;
    return n;
}

uint64_t ReceiveBuffer::drop() {
    uint64_t n = buffered_;
    Bytes().swap(buf_);
    head_ = 0;
    buffered_ = 0;
    return n;
}

void SendBuffer::append(ByteView data) {
    if (data.empty()) return;
    // From the pool: a bulk stream queues and frees a chunk per read, and a fresh allocation
    // of that size cost page faults each time.
    Bytes chunk = core::frame_buffers().take(data.size());
    chunk.insert(chunk.end(), data.begin(), data.end());
    chunks_.push_back(Chunk{queued_end_, std::move(chunk)});
    queued_end_ += data.size();
}

size_t SendBuffer::unsent(std::span<SendSlice> out, uint64_t& total) const {
    size_t n = 0;
    total = 0;
    for (size_t i = first_unsent_; i < chunks_.size() && n < out.size(); ++i) {
        const Chunk& c = chunks_[i];
        // Nonzero only for a chunk that send_off_ cuts into: a chunk at 100 with send_off_ 130
        // starts 30 bytes in.
        uint64_t skip = send_off_ > c.off ? send_off_ - c.off : 0;
        if (skip >= c.data.size()) continue;
        out[n] = SendSlice{c.data.data() + skip, size_t(c.data.size() - skip)};
        total += out[n].len;
        ++n;
    }
    return n;
}

void SendBuffer::advance(uint64_t n) {
    send_off_ += n;
    for (; first_unsent_ < chunks_.size(); ++first_unsent_) {
        const Chunk& c = chunks_[first_unsent_];
        if (c.off + c.data.size() > send_off_) break;
    }
}

void SendBuffer::ack_to(uint64_t off) {
    acked_off_ = std::max(acked_off_, off);
    // The last test keeps a chunk that advance has not passed yet, which also stops the index from
    // wrapping below zero when the front goes.
    while (!chunks_.empty() && chunks_.front().off + chunks_.front().data.size() <= acked_off_ && first_unsent_ > 0) {
        core::frame_buffers().give_back(std::move(chunks_.front().data));
        chunks_.pop_front();
        --first_unsent_;
    }
}

void SendBuffer::clear() {
    for (Chunk& c : chunks_) core::frame_buffers().give_back(std::move(c.data));
    chunks_.clear();
    first_unsent_ = 0;
}

uint64_t write_room(const SendBuffer& s, uint64_t stream_credit_left, uint64_t conn_room, uint64_t slack) {
    // With send_off 100, credit 50 and slack 20 the limit is 170; 130 already queued leaves 40,
    // which conn_room may cut further.
    uint64_t limit = s.send_off() + stream_credit_left + slack;
    uint64_t room = s.queued_end() < limit ? limit - s.queued_end() : 0;
    return std::min(room, conn_room);
}

}  // namespace corvane::quic
