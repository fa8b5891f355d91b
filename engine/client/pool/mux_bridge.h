// The striped tier's half of a proxied connection: a local socket bridged to a stream of
// the carriers.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "client/pool/stream.h"
#include "client/tunnel/http_body.h"

namespace corvane::client {

inline constexpr size_t kBridgeChunk = 16000;

// Copies both ways between a client socket and a stream until both directions have ended.
// With `body`, only the rest of that request body goes to the stream; later client bytes
// are read and dropped.
// The socket's executor must be the strand the caller runs on: both directions use it.
asio::awaitable<void> bridge_client_and_mux(asio::ip::tcp::socket client, std::shared_ptr<MuxStream> stream,
                                            Bytes initial, std::optional<RequestBodyFramer> body = std::nullopt);

}  // namespace corvane::client
