// Synthetic IPv4 addresses (198.18.0.0/16) handed out for names, so a proxy client that
// resolved through us still lets the relay see the name.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::client {

using Ipv4 = std::array<uint8_t, 4>;

inline constexpr uint16_t kFakeIpFirstIndex = 10;  // 198.18.0.0-9 are never handed out
inline constexpr uint16_t kFakeIpLastIndex = 65500;
inline constexpr size_t kFakeIpInitialCapacity = 896;

Ipv4 fake_address_of(uint16_t index);
std::string normalise_dns_name(std::string_view name);

class FakeIpTable {
public:
    FakeIpTable();

    // The name's address, allocating one on first use.
    Ipv4 allocate(std::string_view name);
    // The name behind a fake address this table gave out; otherwise host unchanged.
    std::string resolve_maybe_fake(const std::string& host) const;

private:
    uint16_t next_index();

    struct Ipv4Hash {
        size_t operator()(const Ipv4& a) const { return (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]; }
    };
    mutable std::shared_mutex names_mu_;  // always taken before addrs_mu_
    std::unordered_map<std::string, Ipv4> names_;
    mutable std::shared_mutex addrs_mu_;
    std::unordered_map<Ipv4, std::string, Ipv4Hash> addrs_;
    std::atomic<uint16_t> next_{kFakeIpFirstIndex};
};

}  // namespace corvane::client
