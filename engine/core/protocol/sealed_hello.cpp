/*
 * Builds, parses and checks the 116-byte sealed hello, then turns the key exchange into one key
 * per direction. Parsing only splits the fields, so sealed_hello_mac_ok has to be called
 * separately on the raw bytes. Those same raw bytes, together with the server share, then feed
 * derive_sealed_keys, so both ends must keep the hello exactly as it was sent.
 */
#include "core/protocol/sealed_hello.h"

#include <algorithm>

#include "core/crypto/hkdf.h"
#include "core/crypto/hmac.h"

namespace corvane::core {

// The mac key is expanded from the secret under its own label, which keeps it apart from the
// traffic keys. hello_head must stop before the mac field.
Digest sealed_hello_mac(const Digest& secret, const KeyShare& server_share, ByteView hello_head) {
    const Digest hello_key = hkdf_expand32(secret, {as_bytes(kHelloKeyLabel)});
    return hmac_sha256(ByteView(hello_key), {ByteView(server_share), hello_head});
}

Bytes build_sealed_hello(const Digest& secret, const TokenId& token_id, const SessionId& session_id,
                         const KeyShare& server_share, const KeyShare& client_share) {
    Bytes out;
    out.reserve(kSealedHelloLen);
    out.insert(out.end(), kSealedHelloMagic.begin(), kSealedHelloMagic.end());
    out.insert(out.end(), token_id.begin(), token_id.end());
    out.insert(out.end(), session_id.begin(), session_id.end());
    out.insert(out.end(), client_share.begin(), client_share.end());
    // This has to run before the mac is appended: out now holds exactly the 4 + 32 + 16 + 32 = 84
    // bytes that the mac covers.
    const Digest mac = sealed_hello_mac(secret, server_share, ByteView(out));
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

SealedHelloParse parse_sealed_hello(ByteView buf) {
    SealedHelloParse r;
    // A short buffer is judged by the magic bytes it has, so a wrong first byte is Bad without
    // waiting for the other 115.
    const size_t magic_have = std::min(buf.size(), kSealedHelloMagic.size());
    if (!std::equal(buf.begin(), buf.begin() + ptrdiff_t(magic_have), kSealedHelloMagic.begin())) {
        r.status = SealedHelloParse::Bad;
        return r;
    }
    if (buf.size() < kSealedHelloLen) return r;
    const uint8_t* p = buf.data() + kSealedHelloMagic.size();
    auto take = [&p](auto& field) {
        std::copy(p, p + field.size(), field.begin());
        p += field.size();
    };
    take(r.hello.token_id);
    take(r.hello.session_id);
    take(r.hello.client_share);
    take(r.hello.mac);
    r.status = SealedHelloParse::Done;
    r.consumed = kSealedHelloLen;
    return r;
}

bool sealed_hello_mac_ok(const Digest& secret, const KeyShare& server_share, ByteView hello116) {
    // The exact length is checked first because the code below slices at 84 and copies the rest
    // into a digest, which fits only when 116 - 84 = 32 bytes remain.
    if (hello116.size() != kSealedHelloLen) return false;
    const Digest expected = sealed_hello_mac(secret, server_share, hello116.first(kSealedHelloMacOffset));
    Digest got;
    std::copy(hello116.begin() + kSealedHelloMacOffset, hello116.end(), got.begin());
    return mac_equal(expected, got);
}

SealedKeys derive_sealed_keys(const Digest& secret, const X25519Key& shared, const KeyShare& server_share,
                              ByteView hello116) {
    // The hash covers the whole hello, mac included, so a change to either share, the token id or
    // the session id gives different keys. The two labels below keep the directions apart although
    // prk and th are shared.
    Sha256 h;
    h.update(server_share);
    h.update(hello116);
    const Digest th = h.finalize();
    const Digest prk = hkdf_extract(ByteView(secret), ByteView(shared));
    SealedKeys k;
    k.c2s = hkdf_expand32(prk, {as_bytes(kC2sKeyLabel), ByteView(th)});
    k.s2c = hkdf_expand32(prk, {as_bytes(kS2cKeyLabel), ByteView(th)});
    return k;
}

// peer_share depends on the side calling, but server_share is the relay's share on both ends;
// swapping them on one end would give keys that don't match.
std::optional<SealedKeys> derive_sealed_keys(const Digest& secret, const X25519Key& own_private,
                                             const KeyShare& peer_share, const KeyShare& server_share,
                                             ByteView hello116) {
    auto shared = x25519_shared(own_private, peer_share);
    if (!shared) return std::nullopt;
    return derive_sealed_keys(secret, *shared, server_share, hello116);
}

}  // namespace corvane::core
