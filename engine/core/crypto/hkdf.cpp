/*
 * Turns input key material into a fixed-size key and stretches that into output of a chosen
 * length, with HMAC-SHA256 doing the work in both steps.
 */
#include "core/crypto/hkdf.h"

#include <algorithm>
#include <vector>

#include "core/crypto/hmac.h"

namespace corvane::core {

Digest hkdf_extract(ByteView salt, ByteView ikm) { return hmac_sha256(salt, {ikm}); }

Bytes hkdf_expand(const Digest& prk, std::initializer_list<ByteView> info, size_t len) {
    Bytes out;
    // The block number is one byte, so 8160 bytes is the limit; a longer request gives an empty
    // result.
    if (len > 255 * 32) return out;
    out.reserve(len);
    Digest t{};
    for (uint8_t i = 1; out.size() < len; ++i) {
        std::vector<ByteView> parts;
        // T(0) is empty, so the first block has no predecessor to chain.
        if (i > 1) parts.push_back(ByteView(t));
        parts.insert(parts.end(), info.begin(), info.end());
        const uint8_t counter = i;
        parts.push_back(ByteView(&counter, 1));
        t = hmac_sha256(ByteView(prk), parts);
        const size_t take = std::min(t.size(), len - out.size());
        out.insert(out.end(), t.begin(), t.begin() + ptrdiff_t(take));
    }
    return out;
}

Digest hkdf_expand32(const Digest& prk, std::initializer_list<ByteView> info) {
    Bytes b = hkdf_expand(prk, info, 32);
    Digest d;
    std::copy(b.begin(), b.end(), d.begin());
    return d;
}

}  // namespace corvane::core
