// The login message that opens every QUIC connection: "CRQ1", token, nonce, MAC.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/sha256.h"

namespace corvane::core {

inline constexpr std::string_view kLoginMagic = "CRQ1";
inline constexpr std::string_view kLoginOk = "OK";
inline constexpr size_t kLoginNonceLen = 16;
inline constexpr size_t kLoginFixedLen = 54;

// A relay that sends parity beside its packets (core/fec) follows its "OK" with this. A client
// that reads it starts sending parity and reports; the relay starts once it hears either.
// Clients that read only the two bytes never see it.
inline constexpr std::string_view kLoginFecOffer = "FEC1";

using LoginNonce = std::array<uint8_t, kLoginNonceLen>;

// mac = HMAC(carrier secret, "CRQ1" | nonce | token).
Bytes build_login(ByteView token, const LoginNonce& nonce);

struct LoginParse {
    enum Status { NeedMore, Done, Bad } status = NeedMore;
    Bytes token;
    LoginNonce nonce{};
    Digest mac{};
};
LoginParse parse_login(ByteView buf);
// True when the mac matches the token it names.
bool login_mac_valid(const LoginParse& login);

// Stream header of a proxy stream: u16 host length, host, u16 port.
Bytes build_stream_header(std::string_view host, uint16_t port);
struct StreamHeaderParse {
    enum Status { NeedMore, Done } status = NeedMore;
    std::string host;
    uint16_t port = 0;
    size_t consumed = 0;
};
StreamHeaderParse parse_stream_header(ByteView buf);

}  // namespace corvane::core
