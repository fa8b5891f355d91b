// Tells frame senders that some carrier of their session has taken frames off its queue, so a
// sender whose best carrier was full picks again instead of waiting behind that one carrier.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::relay {

class RoomSignal {
public:
    uint64_t generation() const {
        std::lock_guard lock(m_);
        return generation_;
    }

    // Wakes every waiter. Any thread.
    void notify_all() {
        std::vector<std::function<void()>> woken;
        {
            std::lock_guard lock(m_);
            ++generation_;
            woken.swap(waiters_);
        }
        for (auto& w : woken) w();
    }

    // Returns once the generation is no longer `seen` (at once if it already moved on).
    asio::awaitable<void> wait_past(uint64_t seen) {
        std::unique_lock lock(m_);
        if (generation_ != seen) co_return;
        // The lock is handed over with release(): once the waiter is listed, another thread may
        // wake and resume us before unique_lock::unlock() would have cleared its flag.
        auto enlist = [&lock, this](auto handler) {
            waiters_.push_back([h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h] { (*h)(); });
            });
            lock.release()->unlock();
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(enlist, asio::use_awaitable);
    }

private:
    mutable std::mutex m_;
    uint64_t generation_ = 0;
    std::vector<std::function<void()>> waiters_;
};

}  // namespace corvane::relay
