// Connections still in their handshake (not yet logged in), in total and per source address:
// past either ceiling a new connection is refused at once, so strangers cannot hold a server's
// memory or its connection budget with handshakes they never finish.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <asio/ip/address.hpp>

namespace corvane::net {

class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
public:
    enum class Verdict { Admitted, TooMany, TooManyFromAddress };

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
        void release() {
            if (gate_) gate_->leave(from_);
            gate_.reset();
        }

    private:
        std::shared_ptr<HandshakeGate> gate_;
        asio::ip::address from_;
    };

    HandshakeGate(size_t max_total, size_t max_per_address) : max_total_(max_total), max_per_address_(max_per_address) {}

    Verdict enter(const asio::ip::address& from, Ticket& ticket);
    size_t count() const;

private:
    void leave(const asio::ip::address& from);

    const size_t max_total_;
    const size_t max_per_address_;
    mutable std::mutex m_;
    size_t total_ = 0;
    std::map<asio::ip::address, size_t> by_address_;
};

}  // namespace corvane::net
