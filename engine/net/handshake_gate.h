// Connections still in their handshake (not yet logged in), in total and per source address:
// past either ceiling a new connection is refused at once, so strangers cannot hold a server's
// memory or its connection budget with handshakes they never finish. Handshakes that fail are
// also counted per address, as a debt that is paid off at a steady rate: an address that keeps
// failing is refused until it is under its allowance again, which bounds how many handshakes
// per second (each a key exchange) strangers can make a server pay.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio/ip/address.hpp>

namespace corvane::net {

class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Admitted, TooMany, TooManyFromAddress, TooManyFailures };

    struct Limits {
        size_t max_total = 1024;
        size_t max_per_address = 64;
        // Failed handshakes an address may have per minute, all at once or spread out;
        // 0 counts none.
        size_t failures_per_minute = 0;
    };

    // Counts one handshake until released or destroyed.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(std::shared_ptr<HandshakeGate> gate, asio::ip::address from) : gate_(std::move(gate)), from_(from) {}
        Ticket(Ticket&& o) noexcept : gate_(std::move(o.gate_)), from_(o.from_) {}
        Ticket& operator=(Ticket&& o) noexcept {
            if (this != &o) {
                release();
                gate_ = std::move(o.gate_);
                from_ = o.from_;
            }
            return *this;
        }
        ~Ticket() { release(); }
        // The handshake is over, done or given up by the peer without a word.
        void release() { leave(false); }
        // The handshake failed: the address owes one failure.
        void release_failed() { leave(true); }

    private:
        void leave(bool failed) {
            if (gate_) gate_->leave(from_, failed);
            gate_.reset();
        }
        std::shared_ptr<HandshakeGate> gate_;
        asio::ip::address from_;
    };

    explicit HandshakeGate(Limits limits, std::function<Clock::time_point()> now = Clock::now)
        : limits_(limits), now_(std::move(now)) {}

    Verdict enter(const asio::ip::address& from, Ticket& ticket);
    // What enter would answer, without counting anything: lets a server refuse before it
    // spends work on a connection it would refuse anyway.
    Verdict check(const asio::ip::address& from) const;
    size_t count() const;
    // Addresses with a handshake open or failures owed.
    size_t tracked_addresses() const;

private:
    struct Address {
        size_t open = 0;
        double owed = 0;  // failures not yet paid off
        Clock::time_point paid_at{};
    };

    void leave(const asio::ip::address& from, bool failed);
    Verdict verdict_for(const Address* a, Clock::time_point now) const;
    double owed_at(const Address& a, Clock::time_point now) const;
    void forget_settled(Clock::time_point now);

    const Limits limits_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex m_;
    size_t total_ = 0;
    std::map<asio::ip::address, Address> by_address_;
    size_t sweep_at_ = 1024;
    Clock::time_point swept_at_{};
};

}  // namespace corvane::net
