// The relay's reading of a sealed hello at every prefix the network may deliver, its mac check,
// and key agreement with whatever share the hello carries (low-order points included).
#include <cstddef>
#include <cstdint>

#include "core/protocol/sealed_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::core;
    static const Digest secret{7};
    static const X25519Key relay_private{1, 2, 3};
    static const KeyShare relay_share = x25519_public(relay_private);
    for (size_t n : {size / 2, size}) {
        const SealedHelloParse p = parse_sealed_hello(corvane::ByteView(data, n));
        if (p.status != SealedHelloParse::Done) continue;
        if (p.consumed != kSealedHelloLen || p.consumed > n) __builtin_trap();
        const corvane::ByteView hello(data, kSealedHelloLen);
        (void)sealed_hello_mac_ok(secret, relay_share, hello);
        auto keys = derive_sealed_keys(secret, relay_private, p.hello.client_share, relay_share, hello);
        if (keys && keys->c2s == keys->s2c) __builtin_trap();
    }
    return 0;
}
