#include "relay/target_policy.h"

#include <cstdint>

namespace corvane::relay {

namespace {

bool in_v4(uint32_t a, uint32_t net, int prefix) {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    return (a & mask) == net;
}

bool public_v4(const asio::ip::address_v4& v4) {
    uint32_t a = v4.to_uint();
    struct Net { uint32_t net; int prefix; };
    static constexpr Net kBlocked[] = {
        {0x00000000, 8},   // "this network", 0.0.0.0 included
        {0x0A000000, 8},   // 10/8
        {0x64400000, 10},  // 100.64/10, carrier-grade NAT
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local (cloud metadata lives here)
        {0xAC100000, 12},  // 172.16/12
        {0xC0000000, 24},  // 192.0.0/24, protocol assignments
        {0xC0A80000, 16},  // 192.168/16
        {0xC6120000, 15},  // 198.18/15, benchmarking
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved, broadcast included
    };
    for (const Net& n : kBlocked)
        if (in_v4(a, n.net, n.prefix)) return false;
    return true;
}

bool public_v6(const asio::ip::address_v6& v6) {
    if (v6.is_v4_mapped()) return public_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    auto b = v6.to_bytes();
    // ::a.b.c.d (deprecated IPv4-compatible form); :: and ::1 fall in here too.
    bool compat = true;
    for (int i = 0; i < 12; ++i) compat = compat && b[i] == 0;
    if (compat) {
        asio::ip::address_v4::bytes_type v4{b[12], b[13], b[14], b[15]};
        return public_v4(asio::ip::address_v4(v4));
    }
    if ((b[0] & 0xFE) == 0xFC) return false;                   // fc00::/7 unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;   // fe80::/10 link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;   // fec0::/10 old site-local
    if (b[0] == 0xFF) return false;                            // multicast
    // 64:ff9b::/96 and 2002::/16 embed an IPv4 address that would be reached through them.
    bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B;
    for (int i = 4; nat64 && i < 12; ++i) nat64 = b[i] == 0;
    if (nat64) return public_v4(asio::ip::address_v4({b[12], b[13], b[14], b[15]}));
    if (b[0] == 0x20 && b[1] == 0x02) return public_v4(asio::ip::address_v4({b[2], b[3], b[4], b[5]}));
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
    return true;
}

}  // namespace

bool is_public_address(const asio::ip::address& addr) {
    return addr.is_v4() ? public_v4(addr.to_v4()) : public_v6(addr.to_v6());
}

}  // namespace corvane::relay
