#include "client/pool/striped_tunnel.h"

#include "client/pool/mux_bridge.h"

namespace corvane::client {

namespace {

class StripedStream final : public TunnelStream {
public:
    explicit StripedStream(std::unique_ptr<MuxStream> stream) : stream_(std::move(stream)) {}
    asio::awaitable<void> carry(asio::ip::tcp::socket client, Bytes initial,
                                std::optional<RequestBodyFramer> body) override {
        co_await bridge_client_and_mux(std::move(client), std::move(stream_), std::move(initial), std::move(body));
    }

private:
    std::unique_ptr<MuxStream> stream_;
};

}  // namespace

// The OPEN is only queued (the relay answers with data or a reset), so there is no moment
// before the return at which to answer the local program.
asio::awaitable<std::unique_ptr<TunnelStream>> StripedTunnel::open(std::string host, uint16_t port,
                                                                   std::function<void()>) {
    std::unique_ptr<MuxStream> stream = co_await pool_->open_stream(std::move(host), port);
    if (!stream) co_return nullptr;
    co_return std::make_unique<StripedStream>(std::move(stream));
}

void StripedTunnel::stop() {
    pool_->shutdown();
    stop_->close();
}

// The carriers' tasks end with the loop; nothing is owed to the relay.
asio::awaitable<void> StripedTunnel::wait_stopped() { co_return; }

}  // namespace corvane::client
