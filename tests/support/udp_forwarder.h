// A UDP forwarder in front of a relay that delays every datagram both ways; the delay can
// change while it runs, to make one relay look far away. An optional filter sees each
// datagram first: it may drop it, change it, or add datagrams to send after it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class UdpDelayForwarder {
public:
    // to_server: the datagram goes towards the target. False drops it; `extra` is sent after
    // it (or in its place) the same way. Runs on the forwarder's thread.
    using Filter = std::function<bool(bool to_server, std::string& datagram, std::vector<std::string>& extra)>;

    // listen_port 0: any free port (see port()).
    UdpDelayForwarder(uint16_t listen_port, uint16_t target_port, Filter filter = {});
    ~UdpDelayForwarder();
    void set_one_way_delay(std::chrono::milliseconds d) { delay_ms_.store(d.count()); }
    uint16_t port() const { return port_; }

private:
    void run();
    int listen_fd_ = -1;
    uint16_t port_;
    uint16_t target_port_;
    std::atomic<long> delay_ms_{0};
    Filter filter_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace corvane::testing
