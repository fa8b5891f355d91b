// Runs a blocking function on a short-lived thread of its own and resumes the awaiting
// coroutine with its result, so the executor's threads never block.
#pragma once
#include <pthread.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::client {

// Counts running jobs so an owner can wait for them before tearing its executor down.
class JobTracker {
public:
    void begin() {
        std::lock_guard lock(mu_);
        ++running_;
    }
    void end() {
        std::lock_guard lock(mu_);
        if (--running_ == 0) cv_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return running_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
};

// `keepalive` owns whatever the executor lives in; the job holds it until it has posted.
template <class R, class Fn>
asio::awaitable<R> run_blocking(Fn fn, std::shared_ptr<void> keepalive, std::shared_ptr<JobTracker> tracker = {}) {
    // Named initiation: GCC 12 mis-copies lambda captures written inside a co_await expression.
    auto initiation = [fn = std::move(fn), keepalive = std::move(keepalive),
                       tracker = std::move(tracker)](auto handler) mutable {
        if (tracker) tracker->begin();
        std::thread([handler = std::move(handler), fn = std::move(fn), keepalive = std::move(keepalive),
                     tracker = std::move(tracker)]() mutable {
            pthread_setname_np(pthread_self(), "corvane-job");  // not the loop's name it inherits
            R result = fn();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler), r = std::move(result)]() mutable { h(std::move(r)); });
            if (tracker) tracker->end();
        }).detach();
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(initiation),
                                                                                    asio::use_awaitable);
}

}  // namespace corvane::client
