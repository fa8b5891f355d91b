// Tells frame senders that some carrier of their session has taken frames off its queue, so a
// sender whose best carrier was full picks again instead of waiting behind that one carrier.
#pragma once
#include <cstdint>
#include <mutex>

#include <asio/awaitable.hpp>

#include "net/wait_list.h"

namespace corvane::relay {

class RoomSignal {
public:
    uint64_t generation() const {
        std::lock_guard lock(m_);
        return generation_;
    }

    // Wakes every waiter. Any thread.
    void notify_all() {
        std::lock_guard lock(m_);
        ++generation_;
        waiters_.wake_all();
    }

    // Returns once the generation is no longer `seen` (at once if it already moved on).
    asio::awaitable<void> wait_past(uint64_t seen) {
        std::unique_lock lock(m_);
        if (generation_ != seen) co_return;
        auto enlist = [&](std::unique_ptr<net::Waiter> w) {
            waiters_.add(std::move(w));
            lock.release()->unlock();
        };
        co_await net::wait_on(enlist);
    }

private:
    mutable std::mutex m_;
    uint64_t generation_ = 0;
    net::WaitList waiters_;
};

}  // namespace corvane::relay
