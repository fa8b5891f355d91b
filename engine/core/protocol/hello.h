// The client hello: the only unencrypted message a client sends on a carrier. It names the
// token by a public identifier and proves knowledge of it with a MAC; the token itself never
// leaves the client.
#pragma once
#include <array>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/sha256.h"

namespace corvane::core {

inline constexpr size_t kServerNonceLen = 32;
inline constexpr size_t kClientNonceLen = 16;
inline constexpr size_t kSessionIdLen = 16;
inline constexpr size_t kTokenIdLen = 32;
// magic 4 + token id 32 + session 16 + nonce 16 + mac 32
inline constexpr size_t kHelloLen = 100;
// Longest token a client is configured with (the QUIC login carries its length in 16 bits).
inline constexpr size_t kMaxTokenLen = 65535;
inline constexpr std::string_view kHelloMagic = "CRW3";
// Label of the token identifier; fixed for this hello version.
inline constexpr std::string_view kTokenIdLabel = "corvane-crw3-token-id";

using SessionId = std::array<uint8_t, kSessionIdLen>;
using ClientNonce = std::array<uint8_t, kClientNonceLen>;
using ServerNonce = std::array<uint8_t, kServerNonceLen>;
using TokenId = std::array<uint8_t, kTokenIdLen>;

// token_id = HMAC(secret, label): names the token to the relay, reveals nothing of it.
TokenId derive_token_id(const Digest& secret);

// mac = HMAC(secret, "CRW3" | server_nonce | token_id | session_id | client_nonce).
Digest hello_mac(const Digest& secret, const TokenId& token_id, const SessionId& session_id,
                 const ServerNonce& server_nonce, const ClientNonce& client_nonce);

// The 100 hello bytes for the carrier secret of the client's token.
Bytes build_client_hello(const Digest& secret, const SessionId& session_id, const ServerNonce& server_nonce,
                         const ClientNonce& client_nonce);

// Relay side: the hello as read off the wire, before its mac is checked.
struct ClientHello {
    TokenId token_id{};
    SessionId session_id{};
    ClientNonce client_nonce{};
    Digest mac{};
};

// Incremental parse: NeedMore until all 100 bytes are there; Bad as soon as the magic is wrong.
struct HelloParse {
    enum Status { NeedMore, Done, Bad } status = NeedMore;
    size_t consumed = 0;
    ClientHello hello;
};
HelloParse parse_client_hello(ByteView buf);

// Constant-time comparison of two MACs.
bool mac_equal(const Digest& a, const Digest& b);

}  // namespace corvane::core
