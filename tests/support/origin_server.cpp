/*
 * Serves generated downloads and hashes uploads over plain HTTP. One thread accepts connections
 * and hands each to a detached thread, which reads one request, answers it and closes. The content
 * generators depend only on the size, so a test can compute the expected bytes itself and compare
 * them or their hash.
 */
#include "support/origin_server.h"
#include "support/process.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/crypto/sha256.h"

namespace corvane::testing {

Bytes origin_bytes(size_t n) {
    Bytes out(n);
    // The size is mixed into the seed, so a longer download does not simply begin with the bytes
    // of a shorter one.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ n;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = uint8_t(x);
    }
    return out;
}

Bytes origin_text(size_t n) {
    static constexpr std::string_view kLine = "the quick brown fox jumps over the lazy dog 0123456789\n";
    Bytes out(n);
    // The line has 55 characters, so byte 55 is the 't' of byte 0 again.
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(kLine[i % kLine.size()]);
    return out;
}

std::string sha256_hex(ByteView data) {
    core::Digest d = core::sha256(data);
    std::string hex;
    char buf[3];
    for (uint8_t b : d) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

namespace {

// Takes an untyped pointer for both text and bytes. Inside this namespace it hides the function of
// the same name from loopback.h.
bool send_all(int fd, const void* data, size_t len) {
    auto p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

void respond(int fd, const std::string& status, ByteView body) {
    std::string head = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    if (send_all(fd, head.data(), head.size())) send_all(fd, body.data(), body.size());
}

void serve(int fd) {
    std::string req;
    char buf[65536];
    size_t head_end = std::string::npos;
    // The head may arrive in several pieces, so the search covers everything received so far.
    while (head_end == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        req.append(buf, size_t(n));
        head_end = req.find("\r\n\r\n");
    }
    std::string head = req.substr(0, head_end);
    // Bytes that came in with the head already belong to the body and count towards its length.
    std::string body = req.substr(head_end + 4);
    std::string method = head.substr(0, head.find(' '));
    size_t p1 = head.find(' ') + 1;
    std::string path = head.substr(p1, head.find(' ', p1) - p1);

    if (method == "GET" && path.starts_with("/bytes/")) {
        Bytes b = origin_bytes(std::stoull(path.substr(7)));
        respond(fd, "200 OK", b);
    } else if (method == "GET" && path.starts_with("/text/")) {
        Bytes b = origin_text(std::stoull(path.substr(6)));
        respond(fd, "200 OK", b);
    } else if (method == "POST" && path == "/sha256") {
        size_t want = 0;
        std::string lower = head;
        // Header names ignore case. Lowering keeps every offset, so the position found in the copy
        // is valid in head too, and 15 is the length of "content-length:".
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (size_t at = lower.find("content-length:"); at != std::string::npos)
            want = std::stoull(head.substr(at + 15));
        while (body.size() < want) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            body.append(buf, size_t(n));
        }
        std::string hex = sha256_hex(as_bytes(body));
        respond(fd, "200 OK", as_bytes(hex));
    } else {
        respond(fd, "404 Not Found", {});
    }
    ::shutdown(fd, SHUT_WR);
    // Reads until the peer closes. Closing with unread input could reset the connection and lose
    // the end of the reply.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

}  // namespace

OriginServer::OriginServer() {
    // Listening starts before the thread does, so port_ is set and clients can connect once the
    // constructor returns.
    listen_fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { accept_loop(); });
}

OriginServer::~OriginServer() {
    // Set before the shutdown wakes the accept, so the loop sees it and returns instead of trying
    // again.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
}

std::string OriginServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void OriginServer::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        // The thread uses only its own descriptor and no member, so it may outlive the server
        // object.
        std::thread(serve, fd).detach();
    }
}

}  // namespace corvane::testing
