#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::client {

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// "host:port", "[v6]:port" or a bare host (then default_port). An unbracketed IPv6
// address splits at its last colon.
HostPort split_host_port(std::string_view text, uint16_t default_port);

}  // namespace corvane::client
