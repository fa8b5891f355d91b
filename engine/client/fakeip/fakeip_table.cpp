/*
 * Keeps two maps in step, name to address and address to name, so a name keeps its address until
 * the index range wraps round and the address is given to another name. Allocation takes both
 * locks, names first; the reverse lookup needs only the address lock.
 */
#include "client/fakeip/fakeip_table.h"

#include <mutex>
#include <optional>

namespace corvane::client {

Ipv4 fake_address_of(uint16_t i) { return {198, 18, uint8_t(i / 256), uint8_t(i % 256)}; }

// Makes spellings of one name share an entry: "Example.COM." becomes "example.com". Only ASCII
// letters are folded; other bytes stay as they are.
std::string normalise_dns_name(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

FakeIpTable::FakeIpTable() {
    names_.reserve(kFakeIpInitialCapacity);
    addrs_.reserve(kFakeIpInitialCapacity);
}

uint16_t FakeIpTable::next_index() {
    // A compare-and-swap loop, so that at the wrap back to the first index concurrent
    // callers still get distinct indices.
    uint16_t cur = next_.load();
    while (true) {
        // After 65500 is handed out next_ holds 65501, so the next caller gets 10 and stores 11. A
        // failed exchange reloads cur, and the choice is made afresh.
        uint16_t use = (cur > kFakeIpLastIndex || cur < kFakeIpFirstIndex) ? kFakeIpFirstIndex : cur;
        if (next_.compare_exchange_weak(cur, uint16_t(use + 1))) return use;
    }
}

Ipv4 FakeIpTable::allocate(std::string_view raw) {
    std::string name = normalise_dns_name(raw);
    {
        std::shared_lock lock(names_mu_);
        if (auto it = names_.find(name); it != names_.end()) return it->second;
    }
    std::unique_lock names_lock(names_mu_);
    // Looked up again because another thread may have added the name between the two locks;
    // without this it would get a second address.
    if (auto it = names_.find(name); it != names_.end()) return it->second;
    Ipv4 addr = fake_address_of(next_index());
    {
        std::unique_lock addrs_lock(addrs_mu_);
        // The insert fails only when the address is still held from before a wrap. The old name
        // must leave names_ too, or two names would share one address.
        auto [it, inserted] = addrs_.try_emplace(addr, name);
        if (!inserted) {
            names_.erase(it->second);  // the address moves on to the new name
            it->second = name;
        }
    }
    names_.emplace(std::move(name), addr);
    return addr;
}

namespace {
std::optional<Ipv4> parse_dotted_quad(const std::string& s) {
    Ipv4 out{};
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
        if (i == start || v > 255) return std::nullopt;
        out[part] = uint8_t(v);
    }
    if (i != s.size()) return std::nullopt;
    return out;
}
}  // namespace

// Hosts outside 198.18.x.x return before the lock is taken.
std::string FakeIpTable::resolve_maybe_fake(const std::string& host) const {
    auto addr = parse_dotted_quad(host);
    if (!addr || (*addr)[0] != 198 || (*addr)[1] != 18) return host;
    std::shared_lock lock(addrs_mu_);
    auto it = addrs_.find(*addr);
    return it == addrs_.end() ? host : it->second;
}

}  // namespace corvane::client
