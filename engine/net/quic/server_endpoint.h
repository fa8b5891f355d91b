// The server's listening socket: its receive loop routes datagrams to connections by
// connection ID, validates new addresses with Retry, refuses past the connection cap,
// answers unknown connections with stateless resets, and queues handshaken connections for
// accept().
#pragma once
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <set>

#include <ngtcp2/ngtcp2.h>

#include "net/quic/connection_driver.h"

namespace corvane::quic {

// Allows `rate` events per second on average, `rate` at once at most.
class TokenBucket {
public:
    explicit TokenBucket(unsigned rate) : rate_(rate), tokens_(rate) {}
    bool take(Clock::time_point now);

private:
    unsigned rate_;
    double tokens_;
    Clock::time_point last_ = Clock::now();
};

// Everything below runs on `strand`, except what the connections reach through `router`.
class ServerEndpoint : public std::enable_shared_from_this<ServerEndpoint> {
public:
    ServerEndpoint(asio::any_io_executor ex, Strand strand, std::shared_ptr<asio::ip::udp::socket> sock,
                   asio::ip::udp::endpoint local, std::shared_ptr<Credentials> cred,
                   const std::array<uint8_t, 32>& reset_secret, const ServerSettings& settings);

    void arm_read();
    void stop();
    asio::awaitable<Result<std::shared_ptr<Connection>>> accept_on_strand(std::shared_ptr<ServerEndpoint> self);
    // From a connection, posted to `strand`.
    void on_ready(const std::shared_ptr<ConnectionDriver>& c);
    void on_closed(const std::shared_ptr<ConnectionDriver>& c);

    const Strand& strand() const { return strand_; }
    const asio::ip::udp::endpoint& local() const { return local_; }
    size_t live_connections() const { return live_->load(); }

private:
    void on_readable(std::error_code ec);
    // The connection a datagram belongs to, created for a validated Initial; null when the
    // datagram was answered here (Retry, refusal, reset, version negotiation) or dropped.
    std::shared_ptr<ConnectionDriver> route(const uint8_t* data, size_t n, const asio::ip::udp::endpoint& from);
    void send_retry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& to);
    void send_initial_close(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& to, uint64_t code);
    bool refused(net::HandshakeGate::Verdict verdict, const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from);
    void send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t received, const asio::ip::udp::endpoint& to);
    void send_version_negotiation(const ngtcp2_version_cid& vc, const asio::ip::udp::endpoint& to);
    void send_to(const uint8_t* p, size_t n, const asio::ip::udp::endpoint& to);

    asio::any_io_executor ex_;
    Strand strand_;
    std::shared_ptr<asio::ip::udp::socket> sock_;
    int fd_;
    asio::ip::udp::endpoint local_;
    std::shared_ptr<Credentials> cred_;
    std::shared_ptr<Router> router_ = std::make_shared<Router>();
    std::array<uint8_t, 32> reset_secret_{};
    std::array<uint8_t, 32> retry_secret_{};  // Retry tokens live seconds; a restart may forget them
    std::unique_ptr<uint8_t[]> recv_buf_ = std::make_unique<uint8_t[]>(kMaxBatchBytes);
    size_t max_connections_;
    std::chrono::milliseconds admit_deadline_;
    std::shared_ptr<net::HandshakeGate> login_gate_;
    std::function<void(const asio::ip::udp::endpoint&, net::HandshakeGate::Verdict)> on_gate_refusal_;
    std::shared_ptr<std::atomic<size_t>> live_ = std::make_shared<std::atomic<size_t>>(0);
    TokenBucket resets_;
    std::set<std::shared_ptr<ConnectionDriver>> handshaking_;
    std::deque<std::shared_ptr<ConnectionDriver>> ready_;
    asio::steady_timer signal_;
    bool stopped_ = false;
};

}  // namespace corvane::quic
