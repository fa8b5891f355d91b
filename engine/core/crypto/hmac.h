// HMAC-SHA256 (RFC 2104) over a message given as a list of slices.
#pragma once
#include <initializer_list>
#include <span>

#include "core/bytes.h"
#include "core/crypto/sha256.h"

namespace corvane::core {

// The MAC of the concatenation of `parts`; each part is hashed where it lies.
Digest hmac_sha256(ByteView key, std::span<const ByteView> parts);
Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

}  // namespace corvane::core
