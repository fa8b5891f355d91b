#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "client/pool/stream.h"
#include "client/proxy/http_body.h"

namespace corvane::client {

inline constexpr size_t kBridgeChunk = 16000;

// Copies both ways between a client socket and a stream until both directions have ended.
// With `body`, only the rest of that request body goes to the stream; later client bytes
// are read and dropped.
// The socket's executor must be the strand the caller runs on: both directions use it.
asio::awaitable<void> bridge_client_and_mux(asio::ip::tcp::socket client, std::unique_ptr<MuxStream> stream,
                                            Bytes initial, std::optional<RequestBodyFramer> body = std::nullopt);

// The part of `chunk` to forward under an optional body framer (all of it without one).
inline size_t forwardable(std::optional<RequestBodyFramer>& body, ByteView chunk) {
    return body ? body->take(chunk) : chunk.size();
}

// Errors ignored.
void set_nodelay(asio::ip::tcp::socket& s);

// Ends the local connection abortively: it will close with a reset (RST), never a clean end,
// once it is closed. Wakes a reader waiting on it with an end of input.
void close_abortively(asio::ip::tcp::socket& s);

}  // namespace corvane::client
