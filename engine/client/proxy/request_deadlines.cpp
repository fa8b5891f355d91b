/*
 * Ends connections whose deadline has passed, using one timer for all watched descriptors. watch()
 * adds an entry and arms the timer when no earlier deadline covers it; arm_locked() posts the
 * timer change to strand_, and sweep() marks and shuts down what is due, then re-arms for the
 * nearest deadline left. mu_ guards the list and the armed state, while timer_ is set on strand_.
 */
#include "client/proxy/request_deadlines.h"

#include <sys/socket.h>

#include <asio/post.hpp>

namespace corvane::client {

namespace {
asio::io_context& io_of(asio::execution_context& ctx) { return static_cast<asio::io_context&>(ctx); }
}  // namespace

RequestDeadlines::RequestDeadlines(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), strand_(asio::make_strand(io_of(ctx))), timer_(strand_) {}

RequestDeadlines::Handle RequestDeadlines::watch(int fd, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    // A list keeps iterators valid while other entries come and go, so this one can serve as the
    // handle.
    Handle h = entries_.insert(entries_.end(), Entry{fd, deadline});
    // The timer stays armed while it is due no later than this deadline, so a steady stream
    // of requests arms it about once per time limit.
    if (!armed_ || deadline < armed_for_) arm_locked(deadline);
    return h;
}

bool RequestDeadlines::withdraw(Handle h) {
    std::lock_guard lock(mu_);
    bool expired = h->expired;
    entries_.erase(h);
    return expired;
}

void RequestDeadlines::arm_locked(Clock::time_point at) {
    if (stopped_) return;
    armed_ = true;
    armed_for_ = at;
    asio::post(strand_, [this, at] {
        // Setting a new expiry cancels the pending wait. Its handler then gets an error and skips
        // sweep(), so re-arming for an earlier deadline leaves one live wait.
        timer_.expires_at(at);
        timer_.async_wait([this](std::error_code ec) {
            if (!ec) sweep();
        });
    });
}

void RequestDeadlines::sweep() {
    std::lock_guard lock(mu_);
    armed_ = false;
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Entry& e : entries_) {
        if (e.expired) continue;
        if (e.deadline <= now) {
            e.expired = true;
            ::shutdown(e.fd, SHUT_RDWR);
        } else {
            next = std::min(next, e.deadline);
        }
    }
    if (next != Clock::time_point::max()) arm_locked(next);
}

void RequestDeadlines::shutdown() {
    std::lock_guard lock(mu_);
    stopped_ = true;
}

}  // namespace corvane::client
