// Carrier key schedule: access token -> carrier secret -> directional ciphers.
#pragma once
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/chacha20.h"
#include "core/crypto/sha256.h"

namespace corvane::core {

// Names the carrier key and its version; client and relay must agree on it.
inline constexpr std::string_view kCarrierKeyLabel = "corvane-crw2-secret";
static_assert(kCarrierKeyLabel.size() == 19);

// HMAC-SHA256 keyed with the token's bytes (any length, empty included) over the label;
// for a minted token ("cv2.", see minted_token.h) the secret it carries.
Digest derive_carrier_secret(ByteView token);

struct CipherPair {
    ChaCha20Stream send;
    ChaCha20Stream recv;
};

// Ciphers of one carrier connection. server_nonce is the relay's 32-byte
// opening nonce, client_nonce the client's 16 bytes; on the relay
// (is_server) send and recv are the client's recv and send.
CipherPair derive_carrier_ciphers(const Digest& secret, ByteView server_nonce,
                                  ByteView client_nonce, bool is_server);

}  // namespace corvane::core
