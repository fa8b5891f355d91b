/*
 * Moves bytes between one connection and the HTTP library, in plain text or over TLS, and holds
 * the reading of a request to a byte budget and a deadline. fill() receives into buf_, read_head()
 * moves bytes on to ahead_ while it looks for the end of the head, and read() hands out ahead_
 * before buf_. begin_request() must come before each request, and read_head() before the library
 * reads it. A failed read() or write() sets broken_, after which read() refuses.
 */
#include "service/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "service/ip_address.h"

namespace corvane::service {
namespace {

using Clock = std::chrono::steady_clock;

// Canonical text for a socket address ("10.0.0.1" rather than "::ffff:10.0.0.1").
void address_of(const sockaddr_storage& ss, std::string& ip, int& port) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
        port = ntohs(sin6->sin6_port);
    }
    auto parsed = parse_ip(buf);
    ip = parsed ? parsed->to_string() : std::string(buf);
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, ssl_st* ssl, const ServiceLimits& limits, std::function<bool()> stopping)
    : fd_(fd), ssl_(ssl), limits_(limits), stopping_(std::move(stopping)) {
    begin_request();
}

// buf_ and ahead_ are kept on purpose: they may already hold the start of the next request, sent
// right behind the last one.
void ConnectionStream::begin_request() {
    request_bytes_ = 0;
    over_budget_ = false;
    deadline_ = Clock::now() + std::chrono::milliseconds(limits_.request_timeout_ms);
}

bool ConnectionStream::buffered() const { return !ahead_.empty() || received(); }

// Bytes the TLS session has already decrypted do not make the socket readable, so polling alone
// would miss them and wait for nothing.
bool ConnectionStream::received() const { return buf_pos_ < buf_len_ || (ssl_ && SSL_pending(ssl_) > 0); }

Result<ConnectionStream::Head> ConnectionStream::read_head() {
    Head head;
    for (;;) {
        if (auto end = request_head_end(ahead_)) {
            auto framing = check_request_head(std::string_view(ahead_).substr(0, *end));
            if (!framing) return framing.error();
            head.complete = true;
            head.framing = framing.value();
            return head;
        }
        if (ahead_.size() >= limits_.max_request_bytes) return head;
        if (buf_pos_ == buf_len_) {
            const ssize_t n = fill();
            if (n <= 0) {
                ahead_end_ = n;  // read() reports it once the bytes ahead are handed on
                return head;
            }
        }
        // Takes no more than the budget has left: with 8000 bytes ahead and a limit of 8192, only
        // 192 move and the rest stay in buf_.
        const size_t n = std::min(buf_len_ - buf_pos_, limits_.max_request_bytes - ahead_.size());
        ahead_.append(buf_ + buf_pos_, n);
        buf_pos_ += n;
    }
}

bool ConnectionStream::poll_for(short events, int timeout_ms) const {
    // In slices, so that a server that is stopping does not wait out a client's silence.
    constexpr int kSliceMs = 100;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (stopping_ && stopping_()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd_, events, 0};
        // A wait of 250 ms becomes polls of about 100, 100 and 50 ms. A timeout of 0 still polls
        // once and reports the present state.
        const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, kSliceMs)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
        if (left <= kSliceMs) return false;
    }
}

// A limit of 0 accepts only a request whose bytes are already here. A closed connection also polls
// as readable, and read_head() then meets its end. `give_up` must return true when the stream is
// stopping, since poll_for() then returns at once and this loop would spin.
bool ConnectionStream::wait_for_request(std::chrono::milliseconds limit, const std::function<bool()>& give_up) {
    if (buffered()) return true;
    const auto end = Clock::now() + limit;
    constexpr int kSliceMs = 100;  // how soon a waiting connection notices it should give way
    while (Clock::now() < end) {
        if (give_up()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (poll_for(POLLIN, static_cast<int>(std::clamp<long long>(left, 0, kSliceMs)))) return true;
    }
    return false;
}

bool ConnectionStream::is_readable() const {
    return buffered() || poll_for(POLLIN, limits_.read_timeout_ms);
}

bool ConnectionStream::is_writable() const { return poll_for(POLLOUT, limits_.write_timeout_ms); }

// Returns the byte count, 0 when the peer closed in an orderly way, or -1. It overwrites buf_ from
// the start, so call it only when buf_pos_ equals buf_len_.
ssize_t ConnectionStream::fill() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return -1;
    // The shorter bound wins: with 3000 ms to the deadline and a read timeout of 5000, the wait is
    // 3000. Slow trickles of data therefore do not renew the time for the request.
    const int wait_ms = static_cast<int>(std::min<long long>(left, limits_.read_timeout_ms));
    if (!received() && !poll_for(POLLIN, wait_ms)) return -1;
    ssize_t n;
    if (ssl_) {
        n = SSL_read(ssl_, buf_, sizeof buf_);
        if (n <= 0) return SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    } else {
        do {
            n = ::recv(fd_, buf_, sizeof buf_, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return n;
    }
    buf_pos_ = 0;
    buf_len_ = static_cast<size_t>(n);
    return n;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (over_budget_ || broken_) return -1;
    if (request_bytes_ >= limits_.max_request_bytes) {
        over_budget_ = true;
        return -1;
    }
    if (!ahead_.empty()) {
        // Bytes count against the budget only when handed on, so those moved by read_head() are
        // not counted twice.
        const size_t n = std::min({size, ahead_.size(), limits_.max_request_bytes - request_bytes_});
        std::copy_n(ahead_.data(), n, ptr);
        ahead_.erase(0, n);
        request_bytes_ += n;
        return static_cast<ssize_t>(n);
    }
    if (buf_pos_ == buf_len_) {
        const ssize_t n = ahead_end_ ? *ahead_end_ : fill();
        if (n <= 0) {
            broken_ = true;
            return n;
        }
    }
    const size_t n = std::min({size, buf_len_ - buf_pos_, limits_.max_request_bytes - request_bytes_});
    std::copy_n(buf_ + buf_pos_, n, ptr);
    buf_pos_ += n;
    request_bytes_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (!poll_for(POLLOUT, limits_.write_timeout_ms)) {
            broken_ = true;
            return -1;
        }
        ssize_t n;
        if (ssl_) {
            // SSL_write takes an int length, so larger pieces are cut to a size that fits and the
            // loop sends the rest.
            n = SSL_write(ssl_, ptr + done, static_cast<int>(std::min<size_t>(size - done, 1 << 30)));
        } else {
            // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end
            // the process.
            n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
        }
        if (n <= 0) {
            broken_ = true;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // On failure `ip` and `port` keep what the caller put in them.
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) address_of(ss, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) address_of(ss, ip, port);
}

}  // namespace corvane::service
