/*
 * Implements the blocking test client over one loopback socket, plus a builder for a canned SOCKS5
 * opening. The descriptor comes from the constructor and is closed by the destructor, and both
 * read calls share one loop that works against a single deadline.
 */
#include "support/raw_client.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::testing {

RawClient::RawClient(uint16_t port) : fd_(connect_loopback(port)) {}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

void RawClient::shutdown_both() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// The deadline is fixed once, so a peer that trickles bytes cannot extend it. On a timeout, error
// or close, the bytes gathered so far are returned.
std::string RawClient::read_exact(size_t n, std::chrono::milliseconds limit) {
    std::string out;
    if (fd_ < 0) return out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

std::string RawClient::read_all(std::chrono::milliseconds limit) { return read_exact(size_t(-1) / 2, limit); }

std::string socks5_connect_all_at_once(uint16_t port, const std::string& then) {
    // The port goes high byte first: 7001 is 0x1B59, sent as 0x1B, 0x59.
    const char head[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, char(port >> 8), char(port & 0xff)};
    return std::string(head, sizeof head) + then;
}

}  // namespace corvane::testing
