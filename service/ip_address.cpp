/*
 * Turns address text into one 16-byte form and tests addresses against prefixes of that form.
 * parse_ip puts IPv4 behind the mapped prefix, so the bit comparison in IpNetwork::contains needs
 * no case for the address family. parse_network builds on parse_ip, and NetworkSet::contains asks
 * its networks in turn until one matches, so an empty set contains nothing.
 */
#include "service/ip_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace corvane::service {
namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

bool IpAddress::is_v4() const { return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0; }

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4()) {
        inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
    } else {
        inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    }
    return buf;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    // INET6_ADDRSTRLEN counts the closing NUL, so text that long cannot be an address. inet_pton
    // needs a terminated string, hence the copy.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string s(text);
    IpAddress a;
    uint8_t v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        std::memcpy(a.bytes.data(), kMappedPrefix, 12);
        std::memcpy(a.bytes.data() + 12, v4, 4);
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

bool IpNetwork::contains(const IpAddress& a) const {
    int bits = prefix;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((a.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
    }
    return true;
}

std::optional<IpNetwork> parse_network(std::string_view text) {
    const size_t slash = text.find('/');
    auto addr = parse_ip(text.substr(0, slash));
    if (!addr) return std::nullopt;
    const int full = addr->is_v4() ? 32 : 128;
    int prefix = full;
    if (slash != std::string_view::npos) {
        const std::string_view p = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
        // from_chars accepts a minus sign and stops at the first non-digit, hence the tests for a
        // negative prefix and for leftover text.
        if (p.empty() || ec != std::errc() || end != p.data() + p.size() || prefix < 0 || prefix > full) {
            return std::nullopt;
        }
    }
    return IpNetwork{*addr, addr->is_v4() ? prefix + 96 : prefix};
}

bool NetworkSet::contains(const IpAddress& a) const {
    for (const auto& n : nets_)
        if (n.contains(a)) return true;
    return false;
}

}  // namespace corvane::service
