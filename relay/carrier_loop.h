// Everything that happens on one accepted TCP connection: handshake, then frames until it ends.
#pragma once
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/relay_context.h"
#include "relay/session_registry.h"
#include "relay/token_set.h"

namespace corvane::relay {

asio::awaitable<void> serve_carrier(asio::ip::tcp::socket sock, std::shared_ptr<const RelayContext> ctx,
                                    std::shared_ptr<const TokenSet> tokens,
                                    std::shared_ptr<SessionRegistry> registry);

}  // namespace corvane::relay
