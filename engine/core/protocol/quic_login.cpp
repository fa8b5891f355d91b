/*
 * Writes and reads the two length-prefixed messages of the QUIC tier, the login and the stream
 * header. Since the login carries the token itself, login_mac_valid can recompute the mac from the
 * parsed message alone; it shows that the message agrees with its token, while accepting that
 * token is a separate decision. Both parsers start over from the front of the buffer on each call
 * and keep no state.
 */
#include "core/protocol/quic_login.h"

#include <algorithm>

#include "core/crypto/hmac.h"
#include "core/crypto/key_schedule.h"
#include "core/protocol/hello.h"

namespace corvane::core {

namespace {
Digest login_mac(ByteView token, const LoginNonce& nonce) {
    Digest secret = derive_carrier_secret(token);
    return hmac_sha256(ByteView(secret), {as_bytes(kLoginMagic), ByteView(nonce), token});
}
}  // namespace

Bytes build_login(ByteView token, const LoginNonce& nonce) {
    // Built from the magic rather than inserted into an empty vector: GCC 12 misreads the
    // latter as an overflow (a false -Wstringop-overflow).
    Bytes out(kLoginMagic.begin(), kLoginMagic.end());
    out.reserve(kLoginFixedLen + token.size());
    // The token may be at most 65535 bytes: the cast keeps 16 bits of the length, while the whole
    // token is appended.
    put_u16(out, uint16_t(token.size()));
    out.insert(out.end(), token.begin(), token.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    Digest mac = login_mac(token, nonce);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

LoginParse parse_login(ByteView buf) {
    LoginParse r;
    size_t have = std::min(buf.size(), kLoginMagic.size());
    if (!std::equal(buf.begin(), buf.begin() + have, kLoginMagic.begin())) {
        r.status = LoginParse::Bad;
        return r;
    }
    // The length can be read only after 4 magic bytes and 2 length bytes.
    if (buf.size() < 6) return r;
    size_t n = get_u16(buf.data() + 4);
    // The fixed part is 4 + 2 + 16 + 32 = 54 bytes, so a 10-byte token needs 64.
    if (buf.size() < kLoginFixedLen + n) return r;
    const uint8_t* p = buf.data() + 6;
    r.token.assign(p, p + n);
    std::copy(p + n, p + n + kLoginNonceLen, r.nonce.begin());
    std::copy(p + n + kLoginNonceLen, p + n + kLoginNonceLen + 32, r.mac.begin());
    r.status = LoginParse::Done;
    return r;
}

bool login_mac_valid(const LoginParse& login) {
    return mac_equal(login_mac(login.token, login.nonce), login.mac);
}

Bytes build_stream_header(std::string_view host, uint16_t port) {
    Bytes out;
    out.reserve(host.size() + 4);
    put_u16(out, uint16_t(host.size()));
    out.insert(out.end(), host.begin(), host.end());
    put_u16(out, port);
    return out;
}

StreamHeaderParse parse_stream_header(ByteView buf) {
    StreamHeaderParse r;
    if (buf.size() < 2) return r;
    size_t n = get_u16(buf.data());
    // A 4-byte host needs 8 bytes in all, with the port at offset 6.
    if (buf.size() < n + 4) return r;
    r.host.assign(reinterpret_cast<const char*>(buf.data() + 2), n);
    r.port = get_u16(buf.data() + 2 + n);
    r.consumed = n + 4;
    r.status = StreamHeaderParse::Done;
    return r;
}

}  // namespace corvane::core
