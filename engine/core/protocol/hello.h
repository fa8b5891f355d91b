// The client hello: the only unencrypted message a client sends on a carrier.
#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/sha256.h"

namespace corvane::core {

inline constexpr size_t kServerNonceLen = 32;
inline constexpr size_t kClientNonceLen = 16;
inline constexpr size_t kSessionIdLen = 16;
inline constexpr size_t kHelloFixedLen = 70;  // magic 4 + len 2 + session 16 + nonce 16 + mac 32
inline constexpr size_t kMaxTokenLen = 65535;
inline constexpr std::string_view kHelloMagic = "CRW2";

using SessionId = std::array<uint8_t, kSessionIdLen>;
using ClientNonce = std::array<uint8_t, kClientNonceLen>;
using ServerNonce = std::array<uint8_t, kServerNonceLen>;

// mac = HMAC(secret, "CRW2" | server_nonce | session_id | client_nonce | token).
Digest hello_mac(const Digest& secret, ByteView token, const SessionId& session_id,
                 const ServerNonce& server_nonce, const ClientNonce& client_nonce);

Bytes build_client_hello(const Digest& secret, ByteView token, const SessionId& session_id,
                         const ServerNonce& server_nonce, const ClientNonce& client_nonce);

// Relay side: the hello as read off the wire, before its mac is checked.
struct ClientHello {
    Bytes token;
    SessionId session_id{};
    ClientNonce client_nonce{};
    Digest mac{};
};

// Incremental parse: nullopt = need more bytes; error when the magic is wrong.
struct HelloParse {
    enum Status { NeedMore, Done, Bad } status = NeedMore;
    size_t consumed = 0;
    ClientHello hello;
};
HelloParse parse_client_hello(ByteView buf);

// Constant-time comparison of two MACs.
bool mac_equal(const Digest& a, const Digest& b);

}  // namespace corvane::core
