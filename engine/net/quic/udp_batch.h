// Many QUIC datagrams per system call: UDP GSO on send, GRO on receive, where the kernel has
// them, one datagram per call where it does not.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace corvane::quic {

// Largest payload one send or receive carries (a UDP datagram's limit).
inline constexpr size_t kMaxBatchBytes = 65507;

// Asks the kernel to coalesce arriving datagrams; false when it cannot.
bool enable_udp_gro(int fd);

struct ReceivedBatch {
    size_t bytes = 0;    // 0 with `error` set when nothing was read
    size_t segment = 0;  // size of each coalesced datagram (the last may be shorter)
    int error = 0;       // errno of a failed receive
};

// One receive of one or more datagrams from a single sender into buf (at least kMaxBatchBytes).
// `from` may be null on a connected socket.
ReceivedBatch receive_batch(int fd, uint8_t* buf, size_t cap, sockaddr_storage* from, socklen_t* fromlen);

// Calls f(datagram, size) for each datagram of a received batch.
template <class F>
void for_each_datagram(const uint8_t* buf, const ReceivedBatch& b, F&& f) {
    size_t seg = b.segment ? b.segment : b.bytes;
    for (size_t off = 0; off < b.bytes; off += seg) f(buf + off, b.bytes - off < seg ? b.bytes - off : seg);
}

// Sends datagrams of `segment` bytes each (the last may be shorter), laid end to end in buf.
class BatchSender {
public:
    explicit BatchSender(int fd) : fd_(fd) {}
    // Sent is every datagram gone; Full is none gone (socket buffer full: retry all later).
    // Other failures count as sent: QUIC treats them as loss.
    enum class Outcome { Sent, Full };
    Outcome send(const uint8_t* buf, size_t bytes, size_t segment, const sockaddr* to, socklen_t tolen);

private:
    Outcome send_one_by_one(const uint8_t* buf, size_t bytes, size_t segment, const sockaddr* to, socklen_t tolen);
    int fd_;
    bool gso_ = true;  // off after the kernel refused it once
};

}  // namespace corvane::quic
