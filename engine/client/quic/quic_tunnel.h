// The QUIC tier behind the tunnel interface: each stream one stream of the session's
// connection.
#pragma once
#include <memory>

#include "client/quic/quic_session.h"
#include "client/tunnel/tunnel.h"

namespace corvane::client {

class QuicTunnel final : public Tunnel {
public:
    // The session's supervisor is started by the caller.
    explicit QuicTunnel(std::shared_ptr<QuicSession> session) : session_(std::move(session)) {}

    asio::awaitable<std::unique_ptr<TunnelStream>> open(std::string host, uint16_t port,
                                                         std::function<void()> opened) override;
    PoolStats stats() const override { return session_->stats(); }
    void force_reconnect() override { session_->force_reconnect(); }
    void stop() override { session_->shutdown(); }
    std::shared_ptr<ShutdownSignal> stop_signal() const override { return session_->stop_signal(); }
    asio::awaitable<void> wait_stopped() override;

    const std::shared_ptr<QuicSession>& session() const { return session_; }

private:
    std::shared_ptr<QuicSession> session_;
};

}  // namespace corvane::client
