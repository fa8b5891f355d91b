// The QUIC tier's half of a proxied connection: a local socket bridged to one stream of the
// session's connection.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "client/quic/quic_session.h"
#include "client/tunnel/http_body.h"

namespace corvane::client {

inline constexpr size_t kQuicCopyBuffer = 64 << 10;
inline constexpr uint64_t kQuicPriorityBytes = 262144;  // first 256 KiB of a stream go first
inline constexpr int kQuicHighPriority = 10;
inline constexpr int kQuicLowPriority = -10;

// The socket's executor must be the strand the caller runs on: both directions use it.
asio::awaitable<void> bridge_quic(asio::ip::tcp::socket client, std::shared_ptr<quic::Stream> stream, Bytes initial,
                                  std::shared_ptr<QuicSession> session,
                                  std::optional<RequestBodyFramer> body = std::nullopt);

}  // namespace corvane::client
