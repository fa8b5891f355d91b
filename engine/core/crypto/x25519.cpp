/*
 * Wraps libsodium's Curve25519 calls in fixed-size key arrays, running the library's initialiser
 * ahead of the scalar multiplications.
 */
#include "core/crypto/x25519.h"

#include <sodium.h>

namespace corvane::core {
namespace {
void ensure_sodium() {
    // A function-local static makes sodium_init run once, with concurrent first callers waiting
    // until it has finished.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}
}  // namespace

X25519Key x25519_public(const X25519Key& private_key) {
    ensure_sodium();
    X25519Key pub{};
    crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
    return pub;
}

std::optional<X25519Key> x25519_shared(const X25519Key& private_key, const X25519Key& peer_public) {
    ensure_sodium();
    X25519Key shared{};
    // Fails when the result is all zeros.
    if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), peer_public.data()) != 0) return std::nullopt;
    return shared;
}

void x25519_forget(X25519Key& private_key) { sodium_memzero(private_key.data(), private_key.size()); }

}  // namespace corvane::core
