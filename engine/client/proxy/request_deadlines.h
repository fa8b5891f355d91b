// Time limits for local connections that have not finished their proxy request, one timer
// per event loop rather than one per connection. A connection's own timer would be armed and
// cancelled on every request, and each cancellation hands a completion to the loop's queue,
// which wakes the other loop thread just before the reply is due.
#pragma once
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>

namespace corvane::client {

class RequestDeadlines : public asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    static inline asio::execution_context::id id;

    explicit RequestDeadlines(asio::execution_context& ctx);
    // The instance for the loop that runs `ex`.
    template <class Executor>
    static RequestDeadlines& of(const Executor& ex) {
        return asio::use_service<RequestDeadlines>(asio::query(ex, asio::execution::context));
    }

    struct Entry {
        int fd;
        Clock::time_point deadline;
        bool expired = false;
    };
    using Handle = std::list<Entry>::iterator;

    // Past `deadline` the descriptor is shut down both ways, which ends any read or write on
    // it. The caller must withdraw the entry before the descriptor is closed.
    Handle watch(int fd, Clock::time_point deadline);
    // Stops watching; true when the deadline had already passed.
    bool withdraw(Handle h);

    // Watches a descriptor for as long as it lives; end() withdraws early.
    class Watch {
    public:
        Watch(RequestDeadlines& d, int fd, Clock::time_point deadline) : d_(d), h_(d.watch(fd, deadline)) {}
        ~Watch() { end(); }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        // True when the deadline had passed.
        bool end() {
            if (!live_) return expired_;
            live_ = false;
            expired_ = d_.withdraw(h_);
            return expired_;
        }

    private:
        RequestDeadlines& d_;
        Handle h_;
        bool live_ = true;
        bool expired_ = false;
    };

private:
    void shutdown() override;
    void arm_locked(Clock::time_point at);
    void sweep();

    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;  // on strand_
    std::mutex mu_;
    std::list<Entry> entries_;
    bool armed_ = false;
    Clock::time_point armed_for_{};
    bool stopped_ = false;
};

}  // namespace corvane::client
