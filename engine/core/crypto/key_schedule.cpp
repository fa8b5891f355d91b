/*
 * Derives a connection's two ciphers from an access token. The token first becomes a secret, which
 * then keys one HMAC per label over both nonces, so each direction has its own key and nonce.
 */
#include "core/crypto/key_schedule.h"

#include <algorithm>

#include "core/crypto/hmac.h"
#include "core/crypto/minted_token.h"

namespace corvane::core {

Digest derive_carrier_secret(ByteView token) {
    // A minted token brings its secret (the relay derives it from the fleet key).
    if (auto minted = parse_minted_token({reinterpret_cast<const char*>(token.data()), token.size()})) return minted->secret;
    return hmac_sha256(token, {as_bytes(kCarrierKeyLabel)});
}

CipherPair derive_carrier_ciphers(const Digest& secret, ByteView server_nonce,
                                  ByteView client_nonce, bool is_server) {
    auto derive = [&](std::string_view label) {
        return hmac_sha256(secret, {as_bytes(label), server_nonce, client_nonce});
    };
    // Keeps the first 12 of the digest's 32 bytes.
    auto nonce_of = [](const Digest& d) {
        std::array<uint8_t, 12> n;
        std::copy_n(d.begin(), n.size(), n.begin());
        return n;
    };
    ChaCha20Stream c2s(derive("c2s-key"), nonce_of(derive("c2s-nonce")));
    ChaCha20Stream s2c(derive("s2c-key"), nonce_of(derive("s2c-nonce")));
    // Swapped for the server, so that one side's send stream matches the other's recv stream.
    if (is_server) return {s2c, c2s};
    return {c2s, s2c};
}

}  // namespace corvane::core
