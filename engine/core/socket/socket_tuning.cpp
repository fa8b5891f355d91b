/*
 * Applies best-effort options to descriptors owned by the caller; no function reports a refusal.
 */
#include "core/socket/socket_tuning.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <initializer_list>

namespace corvane::core {

void tune_socket(int fd) {
    int one = 1;
    int buf = kCarrierSocketBuffer;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
}

void tune_udp_socket(int fd) {
    // A size counts only if both buffers accept it. Otherwise the next smaller one is tried on
    // both, and if none passes, whatever was last accepted stays.
    for (int size : {4 << 20, 2 << 20, 1 << 20}) {
        bool rcv = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
        bool snd = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
        if (rcv && snd) return;
    }
}

void try_set_bbr(int fd) {
#ifdef TCP_CONGESTION
    // The length passed is 3, without the terminating zero.
    static const char kBbr[] = "bbr";
    (void)setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1);
#else
    (void)fd;
#endif
}

void set_notsent_lowat(int fd, int bytes) {
#ifdef TCP_NOTSENT_LOWAT
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
#else
    (void)fd;
    (void)bytes;
#endif
}

}  // namespace corvane::core
