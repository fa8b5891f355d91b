/*
 * Both ends of the 100-byte hello: build_client_hello lays the fields out and parse_client_hello
 * splits them again. The parser doesn't check the mac; the reader recomputes it with hello_mac,
 * using the server nonce it holds, and compares through mac_equal.
 */
#include "core/protocol/hello.h"

#include <algorithm>

#include "core/crypto/hmac.h"

namespace corvane::core {

TokenId derive_token_id(const Digest& secret) {
    return hmac_sha256(ByteView(secret), {as_bytes(kTokenIdLabel)});
}

// The server nonce enters the mac but is not part of the hello bytes, so a hello only verifies
// against the nonce it was built for. The order here differs from the wire order and must be the
// same on both ends.
Digest hello_mac(const Digest& secret, const TokenId& token_id, const SessionId& session_id,
                 const ServerNonce& server_nonce, const ClientNonce& client_nonce) {
    return hmac_sha256(ByteView(secret), {as_bytes(kHelloMagic), ByteView(server_nonce), ByteView(token_id),
                                          ByteView(session_id), ByteView(client_nonce)});
}

Bytes build_client_hello(const Digest& secret, const SessionId& session_id, const ServerNonce& server_nonce,
                         const ClientNonce& client_nonce) {
    TokenId token_id = derive_token_id(secret);
    Bytes out;
    out.reserve(kHelloLen);
    out.insert(out.end(), kHelloMagic.begin(), kHelloMagic.end());
    out.insert(out.end(), token_id.begin(), token_id.end());
    out.insert(out.end(), session_id.begin(), session_id.end());
    out.insert(out.end(), client_nonce.begin(), client_nonce.end());
    Digest mac = hello_mac(secret, token_id, session_id, server_nonce, client_nonce);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

HelloParse parse_client_hello(ByteView buf) {
    HelloParse r;
    // Only the bytes present are compared: "CR" still waits for more, "CX" is Bad at once, and an
    // empty buffer matches.
    size_t magic_have = std::min(buf.size(), kHelloMagic.size());
    if (!std::equal(buf.begin(), buf.begin() + magic_have, kHelloMagic.begin())) {
        r.status = HelloParse::Bad;
        return r;
    }
    if (buf.size() < kHelloLen) return r;
    const uint8_t* p = buf.data() + kHelloMagic.size();
    auto take = [&p](auto& field) {
        std::copy(p, p + field.size(), field.begin());
        p += field.size();
    };
    take(r.hello.token_id);
    take(r.hello.session_id);
    take(r.hello.client_nonce);
    take(r.hello.mac);
    r.status = HelloParse::Done;
    // Bytes past the hello stay with the caller: a 130-byte buffer leaves 30.
    r.consumed = kHelloLen;
    return r;
}

bool mac_equal(const Digest& a, const Digest& b) {
    uint8_t diff = 0;
    // Differences are gathered without an early exit, so timing doesn't show where the first
    // mismatch lies.
    for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace corvane::core
