// A loopback proxy's listening socket, bound before the engine reports that it started, so a
// port that is taken is a start failure rather than a silent missing listener.
#pragma once
#include <memory>
#include <string>

#include "core/result.h"

namespace corvane::client {

class ListenSocket {
public:
    // Binds and listens (address reuse on, backlog 128); the system's error text on failure.
    static Result<std::shared_ptr<ListenSocket>> bind(const std::string& address);
    ~ListenSocket();
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    // Hands the descriptor to its user; -1 once taken.
    int release();
    bool is_ipv6() const { return ipv6_; }

private:
    ListenSocket(int fd, bool ipv6) : fd_(fd), ipv6_(ipv6) {}
    int fd_;
    bool ipv6_;
};

// What a listener serves: its address text, and the socket bound for it at start (if any).
struct ListenAddress {
    ListenAddress(std::string text) : text(std::move(text)) {}  // NOLINT: binds when served
    ListenAddress(std::string text, std::shared_ptr<ListenSocket> bound) : text(std::move(text)), bound(std::move(bound)) {}
    std::string text;
    std::shared_ptr<ListenSocket> bound;
};

}  // namespace corvane::client
