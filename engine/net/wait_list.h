// Coroutines waiting on a condition guarded by a caller's std::mutex: the waiter lists itself
// while holding the lock, and a waker on any thread resumes it on its own executor.
#pragma once
#include <deque>
#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::net {

struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
};

template <class Handler>
struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler&& h) : handler(std::move(h)) {}
    void wake() override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler)]() mutable { h(); });
    }
    Handler handler;
};

// Wakes the waiters listed through wait_on; each waiter is woken once. Guarded by the caller's lock.
class WaitList {
public:
    void add(std::unique_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }
    void wake_one() {
        if (waiters_.empty()) return;
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        w->wake();
    }
    void wake_all() {
        auto all = std::move(waiters_);
        waiters_.clear();
        for (auto& w : all) w->wake();
    }

private:
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

// Suspends until woken; `reg` runs with the caller's lock still held so no wake-up is lost.
// `reg` must drop the lock with release()->unlock() and the caller take a fresh lock once
// woken: unique_lock::unlock() clears its owns flag only after freeing the mutex, and by then
// another thread may already have woken and resumed us.
template <class Register>
asio::awaitable<void> wait_on(Register& reg) {
    auto initiation = [&reg](auto handler) {
        reg(std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler)));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

}  // namespace corvane::net
