// The sealed carrier's opening (hello magic "CRW4"): the relay's ephemeral X25519 share comes
// first, the client's hello carries its own share and names its token by the public id, and
// both ends derive per-direction AEAD keys from the token secret and the X25519 result.
//
//   relay -> client  server_share (32)
//   client -> relay  "CRW4" | token_id (32) | session_id (16) | client_share (32) | mac (32)
//   hello_key = HKDF-Expand(secret, "corvane crw4 hello", 32)
//   mac       = HMAC(hello_key, server_share | hello[0..84))
//   th        = SHA-256(server_share | hello)           (all 116 bytes)
//   prk       = HKDF-Extract(salt = secret, ikm = X25519(own private, peer share))
//   c2s key   = HKDF-Expand(prk, "corvane crw4 c2s" | th, 32), s2c likewise with "s2c"
#pragma once
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/aead.h"
#include "core/crypto/sha256.h"
#include "core/crypto/x25519.h"
#include "core/protocol/hello.h"

namespace corvane::core {

inline constexpr std::string_view kSealedHelloMagic = "CRW4";
// magic 4 + token id 32 + session 16 + client share 32 + mac 32
inline constexpr size_t kSealedHelloLen = 116;
inline constexpr size_t kSealedHelloMacOffset = 84;
inline constexpr size_t kKeyShareLen = kX25519Len;

inline constexpr std::string_view kHelloKeyLabel = "corvane crw4 hello";
inline constexpr std::string_view kC2sKeyLabel = "corvane crw4 c2s";
inline constexpr std::string_view kS2cKeyLabel = "corvane crw4 s2c";

using KeyShare = X25519Key;

struct SealedHello {
    TokenId token_id{};
    SessionId session_id{};
    KeyShare client_share{};
    Digest mac{};
};

// The mac over server_share and the hello's first 84 bytes.
Digest sealed_hello_mac(const Digest& secret, const KeyShare& server_share, ByteView hello_head);

// The 116 hello bytes.
Bytes build_sealed_hello(const Digest& secret, const TokenId& token_id, const SessionId& session_id,
                         const KeyShare& server_share, const KeyShare& client_share);

// Incremental parse, as parse_client_hello: NeedMore until 116 bytes, Bad once the magic is wrong.
struct SealedHelloParse {
    enum Status { NeedMore, Done, Bad } status = NeedMore;
    size_t consumed = 0;
    SealedHello hello;
};
SealedHelloParse parse_sealed_hello(ByteView buf);

// Relay side: the mac checked in constant time.
bool sealed_hello_mac_ok(const Digest& secret, const KeyShare& server_share, ByteView hello116);

struct SealedKeys {
    AeadKey c2s{};
    AeadKey s2c{};
};

// From the X25519 result: both ends get the same two keys.
SealedKeys derive_sealed_keys(const Digest& secret, const X25519Key& shared, const KeyShare& server_share,
                              ByteView hello116);

// The same from one's own private key and the peer's share; nothing when the peer's share is
// a low-order point (the shared value would be all zeros).
std::optional<SealedKeys> derive_sealed_keys(const Digest& secret, const X25519Key& own_private,
                                             const KeyShare& peer_share, const KeyShare& server_share,
                                             ByteView hello116);

}  // namespace corvane::core
