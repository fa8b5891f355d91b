#pragma once
#include <cstdint>
#include <optional>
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

// A proxy request's target, strictly: "host", "host:port" or "[v6]" / "[v6]:port", with a
// port of 1 to 65535 when one is given and a host that is_valid_target_host accepts.
// nullopt for anything else (a port such as "abc", "0" or "65536", an empty host, a NUL).
std::optional<HostPort> parse_proxy_target(std::string_view text, uint16_t default_port);

// Non-empty, at most 255 bytes, and no NUL, control character, space or DEL.
bool is_valid_target_host(std::string_view host);

}  // namespace corvane::client
