/*
 * Runs one Asio loop on a set of threads and takes them down again, with a failed start going
 * through the same teardown as a normal stop.
 */
#include "client/lib/engine_runtime.h"

#include <pthread.h>

#include <atomic>
#include <system_error>

namespace corvane::client {

namespace {
std::atomic<int> g_live_threads{0};
}

int EngineRuntime::live_threads() { return g_live_threads.load(); }

bool EngineRuntime::start() {
    try {
        for (int i = 0; i < threads_wanted_; ++i)
            threads_.emplace_back([this] {
                g_live_threads.fetch_add(1);
                pthread_setname_np(pthread_self(), kEngineThreadName);
                io_.run();
                g_live_threads.fetch_sub(1);
            });
    } catch (const std::system_error&) {
        // Threads made before the failing one are already in the loop and still joinable;
        // destroying a joinable std::thread would terminate the process.
        stop_and_join();
        return false;
    }
    return true;
}

void EngineRuntime::stop_and_join() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // the loop's last task released the runtime; the thread ends on its own
        else
            t.join();
    }
    threads_.clear();
}

}  // namespace corvane::client
