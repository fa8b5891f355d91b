// A local origin for load runs: one epoll thread serving thousands of connections on two
// ports. The duplex port reads and discards everything and writes data as fast as the peer
// takes it; the sink port only reads.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

namespace corvane::bench {

class LoadOrigin {
public:
    LoadOrigin();
    ~LoadOrigin();
    LoadOrigin(const LoadOrigin&) = delete;
    LoadOrigin& operator=(const LoadOrigin&) = delete;

    uint16_t duplex_port() const { return duplex_port_; }
    uint16_t sink_port() const { return sink_port_; }
    size_t connections() const { return connections_.load(std::memory_order_relaxed); }

private:
    void run();
    void accept_all(int listener, bool duplex);

    int epoll_ = -1;
    int wake_ = -1;
    int duplex_listener_ = -1;
    int sink_listener_ = -1;
    uint16_t duplex_port_ = 0;
    uint16_t sink_port_ = 0;
    std::atomic<size_t> connections_{0};
    std::thread thread_;
};

}  // namespace corvane::bench
