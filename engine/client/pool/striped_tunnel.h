// The striped tier behind the tunnel interface: streams multiplexed over the carrier pool.
#pragma once
#include <memory>

#include "client/pool/carrier_pool.h"
#include "client/tunnel/tunnel.h"

namespace corvane::client {

class StripedTunnel final : public Tunnel {
public:
    // The pool is started by the caller.
    explicit StripedTunnel(std::shared_ptr<CarrierPool> pool) : pool_(std::move(pool)) {}

    asio::awaitable<std::unique_ptr<TunnelStream>> open(std::string host, uint16_t port,
                                                         std::function<void()> opened) override;
    PoolStats stats() const override { return pool_->stats(); }
    void force_reconnect() override {}  // carriers are replaced one by one as they drop
    void stop() override;
    std::shared_ptr<ShutdownSignal> stop_signal() const override { return stop_; }
    asio::awaitable<void> wait_stopped() override;

    const std::shared_ptr<CarrierPool>& pool() const { return pool_; }

private:
    std::shared_ptr<CarrierPool> pool_;
    std::shared_ptr<ShutdownSignal> stop_ = std::make_shared<ShutdownSignal>();
};

}  // namespace corvane::client
