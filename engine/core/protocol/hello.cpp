#include "core/protocol/hello.h"

#include <algorithm>

#include "core/crypto/hmac.h"

namespace corvane::core {

Digest hello_mac(const Digest& secret, ByteView token, const SessionId& session_id,
                 const ServerNonce& server_nonce, const ClientNonce& client_nonce) {
    return hmac_sha256(ByteView(secret), {as_bytes(kHelloMagic), ByteView(server_nonce),
                                          ByteView(session_id), ByteView(client_nonce), token});
}

Bytes build_client_hello(const Digest& secret, ByteView token, const SessionId& session_id,
                         const ServerNonce& server_nonce, const ClientNonce& client_nonce) {
    Bytes out;
    out.reserve(kHelloFixedLen + token.size());
    out.insert(out.end(), kHelloMagic.begin(), kHelloMagic.end());
    put_u16(out, uint16_t(token.size()));
    out.insert(out.end(), token.begin(), token.end());
    out.insert(out.end(), session_id.begin(), session_id.end());
    out.insert(out.end(), client_nonce.begin(), client_nonce.end());
    Digest mac = hello_mac(secret, token, session_id, server_nonce, client_nonce);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

HelloParse parse_client_hello(ByteView buf) {
    HelloParse r;
    size_t magic_have = std::min(buf.size(), kHelloMagic.size());
    if (!std::equal(buf.begin(), buf.begin() + magic_have, kHelloMagic.begin())) {
        r.status = HelloParse::Bad;
        return r;
    }
    if (buf.size() < 6) return r;
    size_t len = get_u16(buf.data() + 4);
    size_t total = kHelloFixedLen + len;
    if (buf.size() < total) return r;
    const uint8_t* p = buf.data() + 6;
    r.hello.token.assign(p, p + len);
    p += len;
    std::copy(p, p + kSessionIdLen, r.hello.session_id.begin());
    p += kSessionIdLen;
    std::copy(p, p + kClientNonceLen, r.hello.client_nonce.begin());
    p += kClientNonceLen;
    std::copy(p, p + 32, r.hello.mac.begin());
    r.status = HelloParse::Done;
    r.consumed = total;
    return r;
}

bool mac_equal(const Digest& a, const Digest& b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace corvane::core
