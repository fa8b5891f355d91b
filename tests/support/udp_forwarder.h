// A UDP forwarder in front of a relay that delays every datagram both ways; the delay can
// change while it runs, to make one relay look far away.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace corvane::testing {

class UdpDelayForwarder {
public:
    UdpDelayForwarder(uint16_t listen_port, uint16_t target_port);
    ~UdpDelayForwarder();
    void set_one_way_delay(std::chrono::milliseconds d) { delay_ms_.store(d.count()); }
    uint16_t port() const { return port_; }

private:
    void run();
    int listen_fd_ = -1;
    uint16_t port_;
    uint16_t target_port_;
    std::atomic<long> delay_ms_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace corvane::testing
