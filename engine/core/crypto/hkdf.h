// HKDF (RFC 5869) over our HMAC-SHA256.
#pragma once
#include <initializer_list>

#include "core/bytes.h"
#include "core/crypto/sha256.h"

namespace corvane::core {

// PRK = HMAC(salt, ikm).
Digest hkdf_extract(ByteView salt, ByteView ikm);
// `len` bytes (at most 255 x 32) of T(1) | T(2) | ..., T(i) = HMAC(prk, T(i-1) | info | i);
// `info` is the concatenation of its parts.
Bytes hkdf_expand(const Digest& prk, std::initializer_list<ByteView> info, size_t len);
// The first 32 bytes alone: HMAC(prk, info | 0x01).
Digest hkdf_expand32(const Digest& prk, std::initializer_list<ByteView> info);

}  // namespace corvane::core
