// The relay's QUIC side: the login stream, then one target connection per stream, on the
// UDP port of the carrier listen address.
#pragma once
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "net/quic/quic_transport.h"
#include "core/result.h"
#include "relay/relay_context.h"
#include "relay/token_set.h"

namespace corvane::relay {

inline constexpr size_t kMaxLoginBytes = 54 + 65535;
inline constexpr size_t kQuicRelayCopyBuffer = 64 << 10;

class QuicRelay {
public:
    QuicRelay(std::shared_ptr<RelayContext> ctx, std::shared_ptr<const TokenSet> tokens);
    ~QuicRelay();

    Result<asio::ip::udp::endpoint> start(asio::ip::udp::endpoint local, quic::ServerSettings settings, unsigned threads);
    void stop();
    void wait();

private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve_connection(std::shared_ptr<quic::Connection> conn);
    asio::awaitable<void> serve_stream(std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::Stream> stream);

    asio::io_context io_;
    std::shared_ptr<RelayContext> ctx_;
    std::shared_ptr<const TokenSet> tokens_;
    std::shared_ptr<quic::Server> server_;
    std::vector<std::thread> threads_;
};

}  // namespace corvane::relay
