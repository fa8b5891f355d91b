// ChaCha20-Poly1305 (RFC 8439 section 2.8, the 96-bit-nonce form): our ChaCha20 for the
// keystream and the one-time key, libsodium's Poly1305 for the tag.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace corvane::core {

inline constexpr size_t kAeadKeyLen = 32;
inline constexpr size_t kAeadNonceLen = 12;
inline constexpr size_t kAeadTagLen = 16;

using AeadKey = std::array<uint8_t, kAeadKeyLen>;
using AeadNonce = std::array<uint8_t, kAeadNonceLen>;
using AeadTag = std::array<uint8_t, kAeadTagLen>;

// out = ChaCha20(key, nonce, counter 1..) XOR in, and the tag over aad and out.
// out may be in itself or not overlap it.
AeadTag aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView aad, const uint8_t* in, uint8_t* out,
                  size_t len);

// Checks the tag (in constant time) before anything is decrypted: on false, out is untouched.
bool aead_open(const AeadKey& key, const AeadNonce& nonce, ByteView aad, const uint8_t* in, uint8_t* out,
               size_t len, const uint8_t* tag);

}  // namespace corvane::core
