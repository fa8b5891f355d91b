// A signal that carries no message and is only ever closed; every waiter sees the close.
#pragma once
#include <functional>
#include <mutex>
#include <vector>

namespace corvane::client {

class ShutdownSignal {
public:
    // Runs fn at close (at once when already closed). fn must not block.
    void on_close(std::function<void()> fn) {
        std::unique_lock lock(mu_);
        if (closed_) {
            lock.unlock();
            fn();
            return;
        }
        callbacks_.push_back(std::move(fn));
    }
    void close() {
        std::vector<std::function<void()>> cbs;
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            cbs.swap(callbacks_);
        }
        for (auto& cb : cbs) cb();
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    mutable std::mutex mu_;
    bool closed_ = false;
    std::vector<std::function<void()>> callbacks_;
};

}  // namespace corvane::client
