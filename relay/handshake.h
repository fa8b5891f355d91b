// Relay side of a carrier's opening: our ephemeral key share out, the client hello in and
// checked, the carrier's keys derived. A sealed hello ("CRW4") is the default; the keystream
// hello ("CRW3") only while the relay is told to admit it.
#pragma once
#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/bytes.h"
#include "core/protocol/frame_cipher.h"
#include "core/protocol/hello.h"
#include "core/protocol/sealed_hello.h"
#include "core/result.h"
#include "relay/token_set.h"

namespace corvane::relay {

struct AcceptedCarrier {
    core::SessionId session_id{};
    core::Digest secret{};  // identifies the token without keeping it
    core::FrameSealer send;
    core::FrameOpener recv;
    // Bytes read past the hello: the start of the client's first frames, still sealed.
    Bytes early;
};

// Finds the secret of the token a keystream hello names and checks its mac with it (in
// constant time). Returns the carrier secret, or an Auth error naming the reason.
Result<core::Digest> verify_client_hello(const core::ClientHello& hello, const core::ServerNonce& server_nonce,
                                         const TokenSet& tokens);

// The same for a sealed hello (its 116 bytes) read after `server_share` was sent.
Result<core::Digest> verify_sealed_hello(ByteView hello116, const core::KeyShare& server_share,
                                         const TokenSet& tokens);

struct HandshakeOptions {
    std::chrono::milliseconds timeout{10'000};
    // Admit the keystream hello of older clients as well.
    bool accept_previous_hello = false;
};

// Error categories: Io = peer went away without a word (a latency probe, for one) and is not
// worth a log line; Auth, Protocol and Timeout are refusals to log.
asio::awaitable<Result<AcceptedCarrier>> accept_carrier(asio::ip::tcp::socket& sock, const TokenSet& tokens,
                                                        HandshakeOptions options);

}  // namespace corvane::relay
