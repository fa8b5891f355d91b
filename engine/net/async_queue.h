// Bounded multi-producer queue for coroutines on a multi-threaded executor.
// close() stops new sends but lets receivers drain what is queued, which the stream
// events rely on: Data ... Fin, then closed, with nothing lost.
#pragma once
#include <asio/awaitable.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/wait_list.h"

namespace corvane::net {

template <class T>
class AsyncQueue {
public:
    explicit AsyncQueue(size_t capacity) : capacity_(capacity) {}

    // Waits while full; false when the queue is closed (the item is dropped).
    asio::awaitable<bool> send(T item) { co_return co_await send_or_keep(item); }

    // The same, but the item is moved in only when queued: on false the caller still has it,
    // to offer elsewhere.
    asio::awaitable<bool> send_or_keep(T& item) {
        std::unique_lock lock(mu_);
        while (!closed_ && items_.size() >= capacity_) {
            auto enlist = [&](std::unique_ptr<Waiter> w) {
                senders_.add(std::move(w));
                lock.release()->unlock();
            };
            co_await wait_on(enlist);
            lock = std::unique_lock(mu_);
        }
        if (closed_) co_return false;
        items_.push_back(std::move(item));
        size_.store(items_.size(), std::memory_order_relaxed);
        receivers_.wake_one();
        co_return true;
    }

    // Never waits; false when full or closed.
    bool try_send(T item) {
        std::lock_guard lock(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        size_.store(items_.size(), std::memory_order_relaxed);
        receivers_.wake_one();
        return true;
    }

    // Next item, or nullopt once the queue is closed and drained.
    asio::awaitable<std::optional<T>> receive() {
        std::unique_lock lock(mu_);
        while (items_.empty() && !closed_) {
            auto enlist = [&](std::unique_ptr<Waiter> w) {
                receivers_.add(std::move(w));
                lock.release()->unlock();
            };
            co_await wait_on(enlist);
            lock = std::unique_lock(mu_);
        }
        if (items_.empty()) co_return std::nullopt;
        co_return pop_locked();
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(mu_);
        if (items_.empty()) return std::nullopt;
        return pop_locked();
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        senders_.wake_all();
        receivers_.wake_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    size_t size() const { return size_.load(std::memory_order_relaxed); }

private:
    T pop_locked() {
        T v = std::move(items_.front());
        items_.pop_front();
        size_.store(items_.size(), std::memory_order_relaxed);
        senders_.wake_one();
        return v;
    }

    mutable std::mutex mu_;
    std::deque<T> items_;
    WaitList senders_;
    WaitList receivers_;
    std::atomic<size_t> size_{0};
    const size_t capacity_;
    bool closed_ = false;
};

// Mutual exclusion across suspension points (held while awaiting a full queue).
class AsyncMutex {
public:
    asio::awaitable<void> lock() {
        std::unique_lock lk(mu_);
        while (locked_) {
            auto enlist = [&](std::unique_ptr<Waiter> w) {
                waiters_.add(std::move(w));
                lk.release()->unlock();
            };
            co_await wait_on(enlist);
            lk = std::unique_lock(mu_);
        }
        locked_ = true;
    }
    void unlock() {
        std::lock_guard lk(mu_);
        locked_ = false;
        waiters_.wake_one();
    }

private:
    std::mutex mu_;
    WaitList waiters_;
    bool locked_ = false;
};

}  // namespace corvane::net
