// Which target addresses a client may make the relay connect to.
#pragma once
#include <asio/ip/address.hpp>

namespace corvane::relay {

// False for loopback, private (RFC 1918, fc00::/7), shared (100.64/10), link-local,
// unspecified, multicast, broadcast and reserved ranges, in plain and IPv4-mapped
// or -compatible IPv6 form: a relay must not open a door into its own network.
bool is_public_address(const asio::ip::address& addr);

}  // namespace corvane::relay
