/*
 * Turns a token of either form into a secret and a public id, then builds the hello from that
 * pair.
 */
#include "core/protocol/token_credentials.h"

#include <algorithm>

#include "core/crypto/key_schedule.h"
#include "core/crypto/minted_token.h"

namespace corvane::core {

// The copy of the minted id below writes into token_id without a length check and relies on this.
static_assert(kMintedIdLen == kTokenIdLen, "a minted id is the hello's token id");

CarrierCredentials carrier_credentials(ByteView token) {
    CarrierCredentials c;
    const std::string_view text(reinterpret_cast<const char*>(token.data()), token.size());
    // The minted form is tried first; a token that doesn't parse as one falls through to
    // derivation.
    if (auto minted = parse_minted_token(text)) {
        c.secret = minted->secret;
        std::copy(minted->id.begin(), minted->id.end(), c.token_id.begin());
        return c;
    }
    c.secret = derive_carrier_secret(token);
    c.token_id = derive_token_id(c.secret);
    return c;
}

Bytes build_token_hello(ByteView token, const SessionId& session_id, const ServerNonce& server_nonce,
                        const ClientNonce& client_nonce) {
    // build_client_hello can't be used here because it derives the id from the secret, while a
    // minted token brings its own id.
    const CarrierCredentials c = carrier_credentials(token);
    Bytes out;
    out.reserve(kHelloLen);
    out.insert(out.end(), kHelloMagic.begin(), kHelloMagic.end());
    out.insert(out.end(), c.token_id.begin(), c.token_id.end());
    out.insert(out.end(), session_id.begin(), session_id.end());
    out.insert(out.end(), client_nonce.begin(), client_nonce.end());
    const Digest mac = hello_mac(c.secret, c.token_id, session_id, server_nonce, client_nonce);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

}  // namespace corvane::core
