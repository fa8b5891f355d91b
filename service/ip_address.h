// IP addresses and networks as values: parsing, canonical text, containment.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::service {

// IPv4 addresses are held in their IPv4-mapped IPv6 form (::ffff:a.b.c.d), so "::ffff:10.0.0.1" and
// "10.0.0.1" are the same address.
struct IpAddress {
    std::array<uint8_t, 16> bytes{};
    bool is_v4() const;
    std::string to_string() const;  // dotted quad for IPv4, RFC 5952 text for IPv6
    bool operator==(const IpAddress&) const = default;
};

// A literal IPv4 or IPv6 address; brackets, ports and zone ids are refused.
std::optional<IpAddress> parse_ip(std::string_view text);

struct IpNetwork {
    IpAddress base;
    int prefix = 128;  // over the 128-bit form; an IPv4 /n is stored as /(96+n)
    bool contains(const IpAddress& a) const;
};

// "10.0.0.0/8", "2001:db8::/32" or a single address.
std::optional<IpNetwork> parse_network(std::string_view text);

class NetworkSet {
public:
    NetworkSet() = default;
    explicit NetworkSet(std::vector<IpNetwork> nets) : nets_(std::move(nets)) {}
    bool contains(const IpAddress& a) const;
    bool empty() const { return nets_.empty(); }

private:
    std::vector<IpNetwork> nets_;
};

}  // namespace corvane::service
