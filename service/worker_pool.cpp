/*
 * Runs queued jobs on a fixed set of threads and turns away what does not fit by running it on the
 * caller's own thread with a thread-local mark set. One mutex guards the queue, the busy count and
 * the stop flag. Shutdown lets the workers empty the queue before they are joined.
 */
#include "service/worker_pool.h"

namespace corvane::service {
namespace {
thread_local bool t_refusing = false;
}

WorkerPool::WorkerPool(size_t threads, size_t max_waiting) : workers_(threads), max_waiting_(max_waiting) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::refusing() { return t_refusing; }

size_t WorkerPool::free_workers() const { return workers_ - busy_; }

void WorkerPool::enqueue(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        // Jobs that idle workers are about to take do not count as waiting: with 4 workers, 3 of
        // them busy, and max_waiting 2, up to 3 jobs may be queued.
        if (!stopping_ && jobs_.size() < free_workers() + max_waiting_) {
            jobs_.push_back(std::move(fn));
            cond_.notify_one();
            return;
        }
    }
    // The job closes its socket; run it here, marked, so that it does nothing else.
    t_refusing = true;
    fn();
    t_refusing = false;
}

bool WorkerPool::has_waiting() const {
    std::lock_guard lock(mutex_);
    return jobs_.size() > free_workers();
}

void WorkerPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // Lets the destructor follow an explicit shutdown without joining twice.
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and nothing left to serve
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_;
        }
        job();
        std::lock_guard lock(mutex_);
        --busy_;
    }
}

}  // namespace corvane::service
