// Hostile clients for load runs: each loops one attack on the relay's budgets from its own
// loopback address (127.0.1.N) with its own token, until stopped.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::bench {

class QuicClients;

enum class Attack {
    EmptyFrames,       // an opened stream flooded with empty out-of-order DATA frames
    DeflateBombs,      // streams sent DATA_DEFLATE frames that inflate to 1 MiB
    SessionsPerToken,  // 100 sessions at once under one token
    HalfHellos,        // 100 connections that send 5 bytes of their hello and wait
    StalledFrames,     // carriers that send 3 bytes of a frame header and wait
    QuicSilent,        // QUIC connections that never log in, 500 at a time
    QuicStreamsFirst,  // QUIC connections that open streams and send bulk before any login
};
inline constexpr size_t kAttackKinds = 7;
const char* attack_name(Attack a);
// The short names `--attacks` takes: empty, deflate, sessions, hellos, stalled, quic-silent,
// quic-streams.
std::optional<Attack> attack_from_flag(std::string_view name);

struct HostileConfig {
    uint16_t relay_port = 0;
    uint16_t sink_port = 0;
    // One token per client; client i runs attacks[i mod attacks.size()].
    std::vector<std::string> tokens;
    std::vector<Attack> attacks;
    // The relay's QUIC side; the QUIC attacks only wait without it.
    QuicClients* quic = nullptr;
};

class HostileClients {
public:
    explicit HostileClients(HostileConfig config);
    ~HostileClients();
    HostileClients(const HostileClients&) = delete;
    HostileClients& operator=(const HostileClients&) = delete;

    void start();
    void stop();

    // Per attack: rounds done (streams, sessions or connections tried) and of those the ones
    // the relay let in.
    struct Tally {
        std::atomic<uint64_t> tried{0};
        std::atomic<uint64_t> admitted{0};
    };
    const Tally& tally(Attack a) const { return tallies_[size_t(a)]; }
    // CPU the clients' own threads used, from start to stop.
    double cpu_seconds() const { return double(cpu_us_.load()) / 1e6; }

private:
    void run(size_t client);

    HostileConfig config_;
    std::array<Tally, kAttackKinds> tallies_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> cpu_us_{0};
    std::vector<std::thread> threads_;
};

}  // namespace corvane::bench
