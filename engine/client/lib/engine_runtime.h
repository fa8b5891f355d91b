// One tier's event loop and the threads that run it. The handle that owns it stops and
// joins the threads before anything that uses the loop is destroyed.
#pragma once
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

namespace corvane::client {

// The loop threads' name, as ps and /proc/PID/task/*/comm show it.
inline constexpr const char* kEngineThreadName = "corvane-engine";

class EngineRuntime {
public:
    // Asio is told to expect one thread at a time, so a completion stays queued on the thread
    // that produced it instead of waking the other: on a laptop's shared cores each such
    // hand-off (a system call and a context switch) cost more than the work handed over. The
    // other thread still runs work posted from outside the loop, such as name lookups and
    // stop, when the first one is busy.
    explicit EngineRuntime(int threads) : threads_wanted_(threads), io_(1) {}
    ~EngineRuntime() { stop_and_join(); }
    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;

    asio::io_context& io() { return io_; }
    // Starts the threads; false when the system refuses one (those started are stopped again).
    bool start();
    // Ends the loop and waits for every thread. Idempotent; never called from a loop thread.
    void stop_and_join();
    // Loop threads alive in the process, across all runtimes (for tests and diagnostics).
    static int live_threads();

private:
    int threads_wanted_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

}  // namespace corvane::client
