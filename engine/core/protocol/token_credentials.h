// What a client's token gives its carriers: the carrier secret, and the public id the hello
// names the token by. A minted token ("cv2.") brings both; any other token is a tokens-file
// token, whose secret is derived from its bytes and whose id from the secret.
#pragma once
#include "core/bytes.h"
#include "core/protocol/hello.h"

namespace corvane::core {

struct CarrierCredentials {
    Digest secret{};
    TokenId token_id{};
};

CarrierCredentials carrier_credentials(ByteView token);

// The 100 hello bytes for the client's token, in either form.
Bytes build_token_hello(ByteView token, const SessionId& session_id, const ServerNonce& server_nonce,
                        const ClientNonce& client_nonce);

}  // namespace corvane::core
