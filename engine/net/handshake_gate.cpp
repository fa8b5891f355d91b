#include "net/handshake_gate.h"

namespace corvane::net {

namespace {
// IPv4 clients reached over an IPv6 socket count as the IPv4 address they are.
asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}
}  // namespace

HandshakeGate::Verdict HandshakeGate::enter(const asio::ip::address& from, Ticket& ticket) {
    auto addr = plain(from);
    {
        std::lock_guard lock(m_);
        if (total_ >= max_total_) return Verdict::TooMany;
        size_t& mine = by_address_[addr];
        if (mine >= max_per_address_) {
            if (mine == 0) by_address_.erase(addr);
            return Verdict::TooManyFromAddress;
        }
        ++mine;
        ++total_;
    }
    ticket = Ticket(shared_from_this(), addr);
    return Verdict::Admitted;
}

void HandshakeGate::leave(const asio::ip::address& from) {
    std::lock_guard lock(m_);
    --total_;
    auto it = by_address_.find(from);
    if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

size_t HandshakeGate::count() const {
    std::lock_guard lock(m_);
    return total_;
}

}  // namespace corvane::net
