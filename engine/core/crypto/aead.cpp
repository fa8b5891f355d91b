#include "core/crypto/aead.h"

#include <sodium.h>

#include <cstring>

#include "core/crypto/chacha20.h"

namespace corvane::core {
namespace {

// libsodium picks its Poly1305 code for this CPU once; the call is safe from any thread.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

void pad16(crypto_onetimeauth_poly1305_state& st, size_t len) {
    static const uint8_t zeros[16] = {};
    if (len % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - len % 16);
}

// The tag of RFC 8439 section 2.8: Poly1305 keyed with the first half of block 0, over
// aad | pad | ciphertext | pad | len(aad) | len(ciphertext), lengths 64-bit little-endian.
// Wipes block 0.
AeadTag tag_with(uint8_t block0[64], ByteView aad, const uint8_t* ct, size_t len) {
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, block0);
    sodium_memzero(block0, 64);
    crypto_onetimeauth_poly1305_update(&st, aad.data(), aad.size());
    pad16(st, aad.size());
    crypto_onetimeauth_poly1305_update(&st, ct, len);
    pad16(st, len);
    uint8_t lens[16];
    const uint64_t a = aad.size(), c = len;
    for (int i = 0; i < 8; ++i) {
        lens[i] = uint8_t(a >> (8 * i));
        lens[8 + i] = uint8_t(c >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st, lens, sizeof lens);
    AeadTag tag;
    crypto_onetimeauth_poly1305_final(&st, tag.data());
    return tag;
}

}  // namespace

AeadTag aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView aad, const uint8_t* in, uint8_t* out,
                  size_t len) {
    ensure_sodium();
    ChaCha20Stream stream(key, nonce, 0);
    uint8_t block0[64] = {};
    stream.apply_keystream(block0, sizeof block0);
    stream.apply_keystream(in, out, len);
    // One stream for block 0 and the body (which goes on at counter 1): a short record costs
    // one keystream setup, not two.
    return tag_with(block0, aad, out, len);
}

bool aead_open(const AeadKey& key, const AeadNonce& nonce, ByteView aad, const uint8_t* in, uint8_t* out,
               size_t len, const uint8_t* tag) {
    ensure_sodium();
    ChaCha20Stream stream(key, nonce, 0);
    uint8_t block0[64] = {};
    stream.apply_keystream(block0, sizeof block0);
    const AeadTag expected = tag_with(block0, aad, in, len);
    if (crypto_verify_16(expected.data(), tag) != 0) return false;
    // Block 0 is used up: the stream goes on at counter 1.
    stream.apply_keystream(in, out, len);
    return true;
}

}  // namespace corvane::core
