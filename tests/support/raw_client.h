// Blocking loopback client for exact-byte protocol checks.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::testing {

class RawClient {
public:
    explicit RawClient(uint16_t port);
    ~RawClient();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Ends both directions at once; a send blocked in another thread returns.
    void shutdown_both();
    // Reads exactly n bytes, or fewer when the peer closes or the time runs out.
    std::string read_exact(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads until the peer closes (or the time runs out).
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    int fd_ = -1;
};

// A SOCKS5 greeting and CONNECT request for 127.0.0.1:port, followed by `then`: everything an
// optimistic client sends before it has read a single reply byte.
std::string socks5_connect_all_at_once(uint16_t port, const std::string& then);

}  // namespace corvane::testing
