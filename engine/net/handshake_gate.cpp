/*
 * Admits or refuses handshakes from a total count and one record per source address, all guarded
 * by m_. enter counts a handshake and hands out a Ticket; the ticket's release comes back through
 * leave, which uncounts it and, on failure, adds to the address's debt. Debt is never reduced by a
 * timer: owed_at works out what is left from the time passed.
 */
#include "net/handshake_gate.h"

#include <algorithm>

namespace corvane::net {

namespace {
// IPv4 clients reached over an IPv6 socket count as the IPv4 address they are.
asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}
}  // namespace

double HandshakeGate::owed_at(const Address& a, Clock::time_point now) const {
    if (a.owed <= 0 || limits_.failures_per_minute == 0) return 0;
    // At 6 failures per minute, a debt of 3 is down to 1 after 20 seconds.
    double minutes = std::chrono::duration<double>(now - a.paid_at).count() / 60.0;
    return std::max(0.0, a.owed - minutes * double(limits_.failures_per_minute));
}

// Call with m_ held; a null `a` stands for an address with no record.
HandshakeGate::Verdict HandshakeGate::verdict_for(const Address* a, Clock::time_point now) const {
    if (total_ >= limits_.max_total) return Verdict::TooMany;
    if (!a) return Verdict::Admitted;
    if (a->open >= limits_.max_per_address) return Verdict::TooManyFromAddress;
    // The next failure must still fit. With an allowance of 5, a debt of 4 is admitted and 4.5
    // refused, so after five failures at once the address waits 12 seconds.
    if (limits_.failures_per_minute && owed_at(*a, now) + 1 > double(limits_.failures_per_minute))
        return Verdict::TooManyFailures;
    return Verdict::Admitted;
}

// The answer is a snapshot and reserves nothing; another thread may take the last place before
// enter is called.
HandshakeGate::Verdict HandshakeGate::check(const asio::ip::address& from) const {
    auto now = now_();
    std::lock_guard lock(m_);
    auto it = by_address_.find(plain(from));
    return verdict_for(it == by_address_.end() ? nullptr : &it->second, now);
}

HandshakeGate::Verdict HandshakeGate::enter(const asio::ip::address& from, Ticket& ticket) {
    auto addr = plain(from);
    auto now = now_();
    {
        std::lock_guard lock(m_);
        auto it = by_address_.find(addr);
        auto verdict = verdict_for(it == by_address_.end() ? nullptr : &it->second, now);
        if (verdict != Verdict::Admitted) return verdict;
        if (it == by_address_.end()) {
            // Sweeping comes before the insert, since a new record with nothing open and nothing
            // owed would itself be swept.
            forget_settled(now);
            it = by_address_.emplace(addr, Address{}).first;
        }
        ++it->second.open;
        ++total_;
    }
    // Done after the lock is let go: if `ticket` already holds a handshake, the assignment
    // releases it, and leave locks m_ again. shared_from_this needs the gate to be owned by a
    // shared_ptr.
    ticket = Ticket(shared_from_this(), addr);
    return Verdict::Admitted;
}

void HandshakeGate::leave(const asio::ip::address& from, bool failed) {
    auto now = now_();
    std::lock_guard lock(m_);
    --total_;
    auto it = by_address_.find(from);
    if (it == by_address_.end()) return;
    Address& a = it->second;
    --a.open;
    if (failed && limits_.failures_per_minute) {
        // The old debt is brought up to date before one is added, because moving paid_at discards
        // the time passed until now.
        a.owed = owed_at(a, now) + 1;
        a.paid_at = now;
    }
    if (a.open == 0 && owed_at(a, now) == 0) by_address_.erase(it);
}

// Addresses that have nothing open and have paid off their failures are dropped when the
// table has doubled since the last sweep, or a minute after it, so it holds only the addresses
// that still matter.
void HandshakeGate::forget_settled(Clock::time_point now) {
    if (by_address_.size() < sweep_at_ && now - swept_at_ < std::chrono::minutes(1)) return;
    std::erase_if(by_address_, [&](const auto& kv) { return kv.second.open == 0 && owed_at(kv.second, now) == 0; });
    // If 3,000 addresses remain, the next sweep by size comes at 6,000; the floor of 1,024 spares
    // small tables.
    sweep_at_ = std::max<size_t>(1024, 2 * by_address_.size());
    swept_at_ = now;
}

size_t HandshakeGate::count() const {
    std::lock_guard lock(m_);
    return total_;
}

size_t HandshakeGate::tracked_addresses() const {
    std::lock_guard lock(m_);
    return by_address_.size();
}

}  // namespace corvane::net
