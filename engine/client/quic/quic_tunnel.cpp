/*
 * Gives each local connection its own stream on the session's connection. A front end awaits open,
 * then calls carry on the result, which hands socket, stream and session to the bridge. The stream
 * object shares ownership of the session, so the session outlives the tunnel while a stream is
 * still held.
 */
#include "client/quic/quic_tunnel.h"

#include "client/base/async_sleep.h"
#include "client/quic/quic_bridge.h"

namespace corvane::client {

namespace {

// Time for the connection's closing packets to leave once the session has stopped.
constexpr auto kClosingDrain = std::chrono::milliseconds(250);

class QuicTunnelStream final : public TunnelStream {
public:
    QuicTunnelStream(std::shared_ptr<quic::Stream> stream, std::shared_ptr<QuicSession> session)
        : stream_(std::move(stream)), session_(std::move(session)) {}
    asio::awaitable<void> carry(asio::ip::tcp::socket client, Bytes initial,
                                std::optional<RequestBodyFramer> body) override {
        // The members are moved out, so carry works once per object.
        co_await bridge_quic(std::move(client), std::move(stream_), std::move(initial), std::move(session_),
                             std::move(body));
    }

private:
    std::shared_ptr<quic::Stream> stream_;
    std::shared_ptr<QuicSession> session_;
};

}  // namespace

asio::awaitable<std::unique_ptr<TunnelStream>> QuicTunnel::open(std::string host, uint16_t port,
                                                                std::function<void()> opened) {
    auto stream = co_await session_->open_proxy_stream(std::move(host), port, std::move(opened));
    // The session's error is dropped here: the caller learns only that no stream opened.
    if (!stream) co_return nullptr;
    co_return std::make_unique<QuicTunnelStream>(std::move(*stream), session_);
}

asio::awaitable<void> QuicTunnel::wait_stopped() {
    co_await session_->wait_stopped();
    co_await sleep_for(kClosingDrain);
}

}  // namespace corvane::client
