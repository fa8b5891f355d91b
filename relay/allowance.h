// A ceiling on something many holders share (bytes, descriptors, sessions): taking fails
// rather than passes it. Any thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>

namespace corvane::relay {

class Allowance {
public:
    explicit Allowance(size_t limit) : limit_(limit) {}

    bool try_take(size_t n) {
        size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ || used > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give_back(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

    size_t used() const { return used_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

private:
    std::atomic<size_t> used_{0};
    const size_t limit_;
};

// Part of an allowance held until destroyed.
class AllowanceHold {
public:
    AllowanceHold() = default;
    AllowanceHold(std::shared_ptr<Allowance> from, size_t n) : from_(std::move(from)), n_(n) {}
    AllowanceHold(AllowanceHold&& o) noexcept : from_(std::move(o.from_)), n_(o.n_) { o.n_ = 0; }
    AllowanceHold& operator=(AllowanceHold&& o) noexcept {
        if (this != &o) {
            release();
            from_ = std::move(o.from_);
            n_ = o.n_;
            o.n_ = 0;
        }
        return *this;
    }
    ~AllowanceHold() { release(); }

    // Takes n from the allowance; an empty hold when it has no room.
    static AllowanceHold take(const std::shared_ptr<Allowance>& from, size_t n) {
        if (!from || !from->try_take(n)) return {};
        return {from, n};
    }
    explicit operator bool() const { return from_ != nullptr; }

private:
    void release() {
        if (from_ && n_) from_->give_back(n_);
        from_.reset();
        n_ = 0;
    }
    std::shared_ptr<Allowance> from_;
    size_t n_ = 0;
};

}  // namespace corvane::relay
