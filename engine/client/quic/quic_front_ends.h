// The QUIC tier's loopback proxies: each client connection becomes one stream of the
// session's connection.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "client/proxy/http_body.h"
#include "client/quic/quic_session.h"
#include "client/proxy/listen_socket.h"
#include "core/result.h"

namespace corvane::client {

inline constexpr size_t kQuicCopyBuffer = 64 << 10;
inline constexpr uint64_t kQuicPriorityBytes = 262144;  // first 256 KiB of a stream go first
inline constexpr int kQuicHighPriority = 10;
inline constexpr int kQuicLowPriority = -10;

asio::awaitable<Result<Unit>> run_quic_socks5(ListenAddress address, std::shared_ptr<QuicSession> session);
asio::awaitable<Result<Unit>> run_quic_http(ListenAddress address, std::shared_ptr<QuicSession> session);

// The socket's executor must be the strand the caller runs on: both directions use it.
asio::awaitable<void> bridge_quic(asio::ip::tcp::socket client, std::shared_ptr<quic::Stream> stream, Bytes initial,
                                  std::shared_ptr<QuicSession> session,
                                  std::optional<RequestBodyFramer> body = std::nullopt);

}  // namespace corvane::client
