// A TCP forwarder in front of a relay that keeps every byte each connection carried, and can
// cut connections on demand, to check what reaches the wire and what a lost carrier does.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class TcpTap {
public:
    explicit TcpTap(uint16_t target_port);
    ~TcpTap();
    TcpTap(const TcpTap&) = delete;
    TcpTap& operator=(const TcpTap&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Bytes the client side sent, one entry per connection, in accept order.
    std::vector<std::string> client_bytes() const;
    size_t connections() const;
    // Cuts connection i (accept order) in both directions, as a dropped link would.
    void cut(size_t i);

private:
    struct Link;
    void accept_loop();
    void pump(std::shared_ptr<Link> link, bool from_client);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    uint16_t target_port_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::vector<std::shared_ptr<Link>> links_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace corvane::testing
