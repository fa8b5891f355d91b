/*
 * Computes HMAC-SHA256 with two hash passes, the outer one over the digest of the inner one. The
 * message slices are fed in order and never joined in memory.
 */
#include "core/crypto/hmac.h"

#include <cstring>

namespace corvane::core {

Digest hmac_sha256(ByteView key, std::span<const ByteView> parts) {
    uint8_t k[64] = {};
    // Keys above 64 bytes are replaced by their digest; shorter ones, even empty, are padded with
    // zeros.
    if (key.size() > sizeof k) {
        const Digest d = sha256(key);
        std::memcpy(k, d.data(), d.size());
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }

    uint8_t pad[64];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x36;
    Sha256 inner;
    inner.update(pad);
    for (ByteView part : parts) inner.update(part);
    const Digest inner_digest = inner.finalize();

    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = k[i] ^ 0x5c;
    Sha256 outer;
    outer.update(pad);
    outer.update(inner_digest);
    return outer.finalize();
}

Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    return hmac_sha256(key, std::span<const ByteView>(parts.begin(), parts.size()));
}

}  // namespace corvane::core
