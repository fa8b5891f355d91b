// Everything that happens on one accepted TCP connection: handshake, then frames until it ends.
#pragma once
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/allowance.h"
#include "net/handshake_gate.h"
#include "relay/relay_context.h"
#include "relay/session_registry.h"
#include "relay/token_set.h"

namespace corvane::relay {

// `handshake` counts the connection until its hello is read; `descriptors` holds the
// descriptors the carrier will use, for as long as it lives.
asio::awaitable<void> serve_carrier(asio::ip::tcp::socket sock, std::shared_ptr<const RelayContext> ctx,
                                    std::shared_ptr<const TokenSet> tokens,
                                    std::shared_ptr<SessionRegistry> registry, net::HandshakeGate::Ticket handshake,
                                    AllowanceHold descriptors);

}  // namespace corvane::relay
