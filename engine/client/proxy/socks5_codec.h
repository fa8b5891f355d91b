// SOCKS5 (CONNECT only, no authentication) as a step machine fed exactly what each step
// asks for; the I/O layer keeps whatever arrives past the request for the tunnel.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "core/bytes.h"

namespace corvane::client {

using Socks5Reply = std::array<uint8_t, 10>;
inline constexpr std::array<uint8_t, 2> kSocks5MethodNoAuth = {0x05, 0x00};
inline constexpr std::array<uint8_t, 2> kSocks5NoAcceptableMethods = {0x05, 0xFF};
inline constexpr Socks5Reply kSocks5Succeeded = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr Socks5Reply kSocks5GeneralFailure = {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr Socks5Reply kSocks5NotAllowed = {0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr Socks5Reply kSocks5CommandNotSupported = {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

class Socks5Handshake {
public:
    enum class Action {
        ReadMore,             // read exactly wanted() bytes and feed them
        SendMethodSelection,  // write kSocks5MethodNoAuth, then read on
        Connect,              // request complete: host() and port()
        RejectCommand,        // write kSocks5CommandNotSupported and close
        RejectMethods,        // no "no authentication" offered: write kSocks5NoAcceptableMethods, close
        RejectTarget,         // empty or malformed host, or port 0: write kSocks5GeneralFailure, close
        Close,                // close without a reply
    };

    size_t wanted() const { return wanted_; }
    // Feed exactly wanted() bytes.
    Action feed(ByteView bytes);

    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }

private:
    enum class Step { Greeting, Methods, RequestHead, DomainLength, Address, Port, Done };
    Step step_ = Step::Greeting;
    size_t wanted_ = 2;
    uint8_t atyp_ = 0;
    std::string host_;
    uint16_t port_ = 0;
};

// RFC 5952 text: lower-case hex, longest run (2+) of zero groups as "::".
std::string format_ipv6(const uint8_t addr[16]);

}  // namespace corvane::client
