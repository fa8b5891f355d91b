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

// Finds the secret of the token the hello names and checks the hello's mac with it (in constant
// time). Returns the carrier secret, or an Auth error naming the reason.
Result<core::Digest> verify_client_hello(const core::ClientHello& hello, const core::ServerNonce& server_nonce,
                                         const TokenSet& tokens);

// Error categories: Io = peer went away without a word (a latency probe, for one) and is not
// worth a log line; Auth, Protocol and Timeout are refusals to log.
asio::awaitable<Result<AcceptedCarrier>> accept_carrier(asio::ip::tcp::socket& sock, const TokenSet& tokens,
                                                        std::chrono::milliseconds timeout);

}  // namespace corvane::relay
