// Honest clients for load runs: sessions of one carrier each, every stream moving data both
// ways to a duplex origin, with the carrier protocol's flow control on both sides. Carriers
// are non-blocking and served by a few epoll threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::bench {

struct HonestLoadConfig {
    uint16_t relay_port = 0;
    uint16_t origin_port = 0;
    // One token per session, as many users would have.
    std::vector<std::string> tokens;
    size_t streams_per_session = 10;
    unsigned threads = 2;
    // Receive window the clients announce per stream, as the engine does.
    uint32_t window = 4u << 20;
    // Bytes of data per frame sent.
    size_t chunk = 16 * 1024;
    // Whether the clients send data; without it they only read what the origin sends.
    bool upload = true;
};

// Counters every honest carrier adds to; read at any time.
struct HonestCounters {
    std::atomic<uint64_t> down_bytes{0};
    // Upload bytes the relay granted back: the origin has taken them.
    std::atomic<uint64_t> up_bytes{0};
    std::atomic<uint64_t> streams_reset{0};
    std::atomic<uint64_t> carriers_lost{0};
};

class HonestLoad {
public:
    explicit HonestLoad(HonestLoadConfig config);
    ~HonestLoad();
    HonestLoad(const HonestLoad&) = delete;
    HonestLoad& operator=(const HonestLoad&) = delete;

    // Connects every session, opens its streams and starts serving them; the number of
    // sessions connected.
    size_t connect();
    void stop();

    const HonestCounters& counters() const { return counters_; }

    struct Carrier;

private:
    void serve(size_t worker);

    HonestLoadConfig config_;
    HonestCounters counters_;
    std::vector<std::unique_ptr<Carrier>> carriers_;
    std::vector<int> epolls_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace corvane::bench
