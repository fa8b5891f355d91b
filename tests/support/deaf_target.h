// A target that accepts one connection and never reads from it, with little room in the
// kernel: an upload to it stops as soon as the buffers on the way are full.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace corvane::testing {

class DeafTarget {
public:
    DeafTarget();
    ~DeafTarget();
    uint16_t port() const { return port_; }

private:
    int fd_ = -1, conn_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

class RawClient;

// A 32 MiB upload to a DeafTarget through an HTTP proxy's CONNECT, written from its own
// thread; it stalls once the windows on the way are full.
class StalledUpload {
public:
    StalledUpload(uint16_t http_proxy_port, const DeafTarget& target);
    ~StalledUpload();
    // The proxy answered the CONNECT with its 200.
    bool connected() const { return connected_; }
    // A write failed before the upload was stopped: the stream was reset, not left waiting.
    bool failed() const { return failed_.load(); }

private:
    std::unique_ptr<RawClient> client_;
    bool connected_ = false;
    std::atomic<bool> stop_{false}, failed_{false};
    std::thread writer_;
};

}  // namespace corvane::testing
