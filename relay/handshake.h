// Relay side of a carrier's opening: server nonce out, client hello in and checked.
#pragma once
#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/bytes.h"
#include "core/crypto/key_schedule.h"
#include "core/protocol/hello.h"
#include "core/result.h"
#include "relay/token_set.h"

namespace corvane::relay {

struct AcceptedCarrier {
    core::SessionId session_id{};
    core::Digest secret{};  // identifies the token without keeping it
    core::CipherPair ciphers;
    // Bytes read past the hello: the start of the client's first frames, still encrypted.
    Bytes early;
};

// Checks the hello's mac with the secret of the token it presents, and that the token is one
// we accept. Returns the carrier secret, or an Auth error naming the reason (never the token).
Result<core::Digest> verify_client_hello(const core::ClientHello& hello, const core::ServerNonce& server_nonce,
                                         const TokenSet& tokens);

// Error categories: Io = peer went away without a word (a latency probe, for one) and is not
// worth a log line; Auth, Protocol and Timeout are refusals to log.
asio::awaitable<Result<AcceptedCarrier>> accept_carrier(asio::ip::tcp::socket& sock, const TokenSet& tokens,
                                                        std::chrono::milliseconds timeout);

}  // namespace corvane::relay
