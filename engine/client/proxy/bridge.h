#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "client/pool/stream.h"

namespace corvane::client {

inline constexpr size_t kBridgeChunk = 16000;

// Copies both ways between a client socket and a stream until both directions have ended.
asio::awaitable<void> bridge_client_and_mux(asio::any_io_executor ex, asio::ip::tcp::socket client,
                                            std::unique_ptr<MuxStream> stream, Bytes initial);

// A second handle to the same connection on its own strand, so the two copy directions
// run independently; nullopt when the descriptor cannot be duplicated.
std::optional<asio::ip::tcp::socket> second_handle(asio::ip::tcp::socket& s, const asio::any_io_executor& ex);

// Errors ignored.
void set_nodelay(asio::ip::tcp::socket& s);

}  // namespace corvane::client
