// Worker threads for accepted connections with a bounded waiting line. A connection that finds
// the line full is still handed to the server, marked so that it is closed at once.
#pragma once
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::service {

class WorkerPool final : public httplib::TaskQueue {
public:
    WorkerPool(size_t threads, size_t max_waiting);
    ~WorkerPool() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

    // Connections are waiting for a worker (kept-alive idle ones should make room).
    bool has_waiting() const;
    // True inside a job that was refused for want of room.
    static bool refusing();

private:
    void run();

    size_t free_workers() const;  // with mutex_ held

    const size_t workers_;
    const size_t max_waiting_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> jobs_;
    size_t busy_ = 0;  // workers serving a connection
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace corvane::service
