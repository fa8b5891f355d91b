// Reading a client's proxy request off its socket, shared by both tiers' front ends.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "client/proxy/http_codec.h"
#include "core/bytes.h"

namespace corvane::client {

struct Socks5Target {
    std::string host;
    uint16_t port = 0;
    // What the client sent after its request without waiting for the reply: the tunnel's
    // first bytes.
    Bytes early_data;
};

// Handshake bytes read per system call; a greeting plus a request fit in one.
inline constexpr size_t kSocks5ReadSize = 1024;

// Both readers give the connection `limit` to complete its request; past it the connection
// is closed (nullopt).

// The SOCKS5 handshake up to a CONNECT request; answers the method selection and refuses
// other commands itself. nullopt: the connection is to be closed. The replies are written
// on the calling thread, with no trip through the event loop's queue when the socket has room.
asio::awaitable<std::optional<Socks5Target>> read_socks5_request(asio::ip::tcp::socket& client,
                                                                 std::chrono::milliseconds limit);

// The HTTP request head and what to do with it. nullopt: close (a malformed request has
// already been answered with 400 Bad Request).
asio::awaitable<std::optional<HttpPlan>> read_http_request(asio::ip::tcp::socket& client,
                                                           std::chrono::milliseconds limit);

// Writes all of bytes; false on failure.
asio::awaitable<bool> write_reply(asio::ip::tcp::socket& client, ByteView bytes);

}  // namespace corvane::client
