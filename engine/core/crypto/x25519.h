// X25519 (RFC 7748) from libsodium: one ephemeral key pair per carrier on each side.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace corvane::core {

inline constexpr size_t kX25519Len = 32;
using X25519Key = std::array<uint8_t, kX25519Len>;

// The public key of a private scalar (32 random bytes; clamping is part of the function).
X25519Key x25519_public(const X25519Key& private_key);

// The shared secret; nothing when the peer's key is one of the low-order points that would
// make it all zeros (a peer who sends one must not be trusted with a "shared" key).
std::optional<X25519Key> x25519_shared(const X25519Key& private_key, const X25519Key& peer_public);

// Overwrites a private key once its carrier's keys are derived, in a way the compiler keeps.
void x25519_forget(X25519Key& private_key);

}  // namespace corvane::core
