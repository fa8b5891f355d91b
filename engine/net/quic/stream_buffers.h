// One QUIC stream's bytes in each direction, as plain values: no sockets, no clock, no ngtcp2.
// The receive side holds bytes the library handed over until the application reads them; the
// send side holds bytes the application queued until the peer acknowledges them (the library
// keeps pointers into them until then).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "core/bytes.h"

namespace corvane::quic {

// In-order received bytes waiting for the application. Every byte leaving it, read or
// dropped, is credit to hand back to the peer.
class ReceiveBuffer {
public:
    void push(const uint8_t* data, size_t len);
    // Copies up to buf.size() bytes out; returns how many (the credit to return).
    size_t read(std::span<uint8_t> buf);
    // Forgets everything unread; returns how many bytes that was (the credit to return).
    uint64_t drop();

    uint64_t buffered() const { return buffered_; }

private:
    // buf_[head_..] is unread, so a packet's bytes cost a copy but no allocation.
    Bytes buf_;
    size_t head_ = 0;
    uint64_t buffered_ = 0;
};

// A run of queued bytes ready to go into a packet.
struct SendSlice {
    const uint8_t* data;
    size_t len;
};

// Bytes queued by the application, from the first unacknowledged one to the last queued,
// with the offset the next packet starts at.
class SendBuffer {
public:
    // Queues bytes at the end; one chunk per call.
    void append(ByteView data);
    // Up to out.size() slices of the unsent bytes, in order; `total` is their length.
    size_t unsent(std::span<SendSlice> out, uint64_t& total) const;
    // n more bytes went into packets.
    void advance(uint64_t n);
    // The peer acknowledged every byte below `off`; chunks wholly below it and sent are freed.
    void ack_to(uint64_t off);
    // Frees every chunk (the stream is gone; the library holds no pointers any more).
    void clear();

    uint64_t send_off() const { return send_off_; }
    uint64_t acked_off() const { return acked_off_; }
    uint64_t queued_end() const { return queued_end_; }
    bool has_unsent() const { return send_off_ < queued_end_; }
    // `total` unsent bytes, offered in one packet, are all that is left: a FIN may ride with them.
    bool is_rest(uint64_t total) const { return send_off_ + total == queued_end_; }
    uint64_t unacked() const { return queued_end_ - acked_off_; }
    size_t chunks() const { return chunks_.size(); }

private:
    struct Chunk {
        uint64_t off;
        Bytes data;
    };
    std::deque<Chunk> chunks_;
    size_t first_unsent_ = 0;  // index of the chunk holding send_off_
    uint64_t acked_off_ = 0, send_off_ = 0, queued_end_ = 0;
};

// Bytes a writer may queue now: up to the peer's credit for the stream plus kSendSlack past
// it, and within what is left of the connection's send buffer (`conn_room`).
uint64_t write_room(const SendBuffer& s, uint64_t stream_credit_left, uint64_t conn_room, uint64_t slack);

}  // namespace corvane::quic
