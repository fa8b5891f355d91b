// Small operations on a local program's connection, shared by both tiers' streams.
#pragma once
#include <asio/ip/tcp.hpp>
#include <optional>

#include "client/tunnel/http_body.h"
#include "core/bytes.h"

namespace corvane::client {

// Errors ignored.
void set_nodelay(asio::ip::tcp::socket& s);

// Ends the local connection abortively: it will close with a reset (RST), never a clean end,
// once it is closed. Wakes a reader waiting on it with an end of input.
void close_abortively(asio::ip::tcp::socket& s);

// The part of `chunk` to forward under an optional body framer (all of it without one).
inline size_t forwardable(std::optional<RequestBodyFramer>& body, ByteView chunk) {
    return body ? body->take(chunk) : chunk.size();
}

}  // namespace corvane::client
