/*
 * Moves several datagrams per system call and falls back to single sends when the kernel refuses
 * segmentation. Receiving reads one buffer and takes the datagram size from a control message;
 * sending passes that size the other way. Neither direction blocks: a full socket buffer is
 * reported to the caller, while other send errors are left to QUIC's loss recovery. Once
 * segmentation is refused, a sender stays on the one-by-one path.
 */
#include "net/quic/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace corvane::quic {

namespace {
// ENOBUFS joins the would-block codes because it too reports a passing shortage, worth a retry.
bool buffer_full(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }
}  // namespace

bool enable_udp_gro(int fd) {
    int one = 1;
    return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
}

ReceivedBatch receive_batch(int fd, uint8_t* buf, size_t cap, sockaddr_storage* from, socklen_t* fromlen) {
    iovec iov{buf, cap};
    // The kernel writes cmsghdr structures into this array, so it needs their alignment, which a
    // char array lacks by itself.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = from ? sizeof(sockaddr_storage) : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    ReceivedBatch r;
    if (n < 0) {
        // An empty datagram also gives 0 bytes but leaves error at 0, so callers must test error
        // to tell a failure apart.
        r.error = errno;
        return r;
    }
    r.bytes = size_t(n);
    if (fromlen) *fromlen = msg.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        // If this message is absent, segment stays 0 and for_each_datagram treats the whole buffer
        // as one datagram.
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int seg;
            std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
            if (seg > 0) r.segment = size_t(seg);
        }
    }
    return r;
}

BatchSender::Outcome BatchSender::send(const uint8_t* buf, size_t bytes, size_t segment, const sockaddr* to,
                                       socklen_t tolen) {
    // A single datagram needs no segmentation, so it skips the control message.
    if (bytes <= segment || !gso_) return send_one_by_one(buf, bytes, segment, to, tolen);
    iovec iov{const_cast<uint8_t*>(buf), bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to ? tolen : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The kernel takes a 16-bit size here, so segment must fit in one.
    uint16_t seg = uint16_t(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    ssize_t n;
    do {
        n = ::sendmsg(fd_, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return Outcome::Sent;
    if (buffer_full(errno)) return Outcome::Full;
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
        gso_ = false;  // no segmentation offload on this path
        // The refused call sent nothing, so the whole buffer goes out again from its start.
        return send_one_by_one(buf, bytes, segment, to, tolen);
    }
    return Outcome::Sent;
}

BatchSender::Outcome BatchSender::send_one_by_one(const uint8_t* buf, size_t bytes, size_t segment,
                                                  const sockaddr* to, socklen_t tolen) {
    // A segment of 0 would never advance off, so it must be positive. With 3000 bytes and segment
    // 1280 the sends are 1280, 1280 and 440.
    for (size_t off = 0; off < bytes; off += segment) {
        size_t len = bytes - off < segment ? bytes - off : segment;
        ssize_t n;
        do {
            n = to ? ::sendto(fd_, buf + off, len, MSG_DONTWAIT, to, tolen) : ::send(fd_, buf + off, len, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        // Datagrams already gone stay gone; the rest are lost and QUIC resends them.
        if (n < 0 && buffer_full(errno)) return off == 0 ? Outcome::Full : Outcome::Sent;
    }
    return Outcome::Sent;
}

}  // namespace corvane::quic
