#include "hostile_clients.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <utility>

#include "core/protocol/frame.h"
#include "core/protocol/hello.h"
#include "quic_clients.h"
#include "relay_harness.h"

namespace corvane::bench {

namespace {

constexpr const char* kTarget = "127.0.0.1";

struct Loop {
    const std::atomic<bool>& stopping;
    bool on() const { return !stopping.load(std::memory_order_relaxed); }
    // Holds what the attack took for about `d`, or until stopped.
    void hold(std::chrono::milliseconds d) const {
        auto until = std::chrono::steady_clock::now() + d;
        while (on() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

using Tally = HostileClients::Tally;

void empty_frames(const Loop& loop, const HostileConfig& cfg, const std::string& token, const char* src,
                  Tally& tally) {
    BlockingCarrier c(cfg.relay_port, token, new_session_id(), src);
    for (uint32_t id = 1; loop.on(); ++id) {
        tally.tried.fetch_add(1, std::memory_order_relaxed);
        c.queue(core::Frame::open(id, kTarget, cfg.sink_port, false));
        // seq 0 never comes, so every frame waits out of order.
        core::Frame empty = core::Frame::data_raw(id, 0, {});
        for (uint32_t seq = 1; seq <= 200'000 && loop.on(); ++seq) {
            empty.payload[0] = uint8_t(seq >> 24);
            empty.payload[1] = uint8_t(seq >> 16);
            empty.payload[2] = uint8_t(seq >> 8);
            empty.payload[3] = uint8_t(seq);
            c.queue(empty);
            if (seq % 10'000 == 0) {
                if (!c.flush()) return;
                c.discard_input();
            }
        }
        tally.admitted.fetch_add(1, std::memory_order_relaxed);
    }
}

void deflate_bombs(const Loop& loop, const HostileConfig& cfg, const std::string& token, const char* src,
                   Tally& tally) {
    Bytes plain(1 << 20, 0), packed;
    core::deflate_level1(ByteView(plain), packed);
    BlockingCarrier c(cfg.relay_port, token, new_session_id(), src);
    for (uint32_t id = 1; loop.on(); ++id) {
        tally.tried.fetch_add(1, std::memory_order_relaxed);
        c.queue(core::Frame::open(id, kTarget, cfg.sink_port, false));
        for (uint32_t seq = 1; seq <= 10; ++seq) {
            core::Frame f{core::kDataDeflate, id, {}};
            put_u32(f.payload, seq);
            f.payload.insert(f.payload.end(), packed.begin(), packed.end());
            c.queue(f);
        }
        if (id % 20 == 0) {
            if (!c.flush()) return;
            c.discard_input();
        }
    }
}

void many_sessions(const Loop& loop, const HostileConfig& cfg, const std::string& token, const char* src,
                   Tally& tally) {
    std::vector<std::unique_ptr<BlockingCarrier>> held;
    for (int i = 0; i < 100 && loop.on(); ++i) {
        tally.tried.fetch_add(1, std::memory_order_relaxed);
        try {
            auto c = std::make_unique<BlockingCarrier>(cfg.relay_port, token, new_session_id(), src);
            c->flush();
            if (c->told_new_session()) tally.admitted.fetch_add(1, std::memory_order_relaxed);
            held.push_back(std::move(c));
        } catch (const std::exception&) {
        }
    }
    loop.hold(std::chrono::seconds(1));
}

void half_hellos(const Loop& loop, const HostileConfig& cfg, const std::string&, const char* src, Tally& tally) {
    std::vector<int> held;
    for (int i = 0; i < 100 && loop.on(); ++i) {
        tally.tried.fetch_add(1, std::memory_order_relaxed);
        int fd = connect_loopback_from(cfg.relay_port, src);
        if (fd < 0) continue;
        core::ServerNonce nonce;
        if (read_exact(fd, nonce.data(), nonce.size(), 200)) {
            tally.admitted.fetch_add(1, std::memory_order_relaxed);
            uint8_t start[5] = {'C', 'R', 'W', '3', 0};
            write_all(fd, start, sizeof start);
        }
        held.push_back(fd);
    }
    loop.hold(std::chrono::seconds(1));
    for (int fd : held) ::close(fd);
}

void stalled_frames(const Loop& loop, const HostileConfig& cfg, const std::string& token, const char* src,
                    Tally& tally) {
    std::vector<std::unique_ptr<BlockingCarrier>> held;
    for (int i = 0; i < 20 && loop.on(); ++i) {
        tally.tried.fetch_add(1, std::memory_order_relaxed);
        try {
            auto c = std::make_unique<BlockingCarrier>(cfg.relay_port, token, new_session_id(), src);
            c->queue(core::Frame::ping(0));
            if (c->flush_prefix(core::kHelloLen + 3)) tally.admitted.fetch_add(1, std::memory_order_relaxed);
            held.push_back(std::move(c));
        } catch (const std::exception&) {
        }
    }
    loop.hold(std::chrono::seconds(2));
}

// Ten of these hold more than the relay's default connection budget (4,096).
constexpr int kQuicSilentHeld = 500;

void quic_silent(const Loop& loop, const HostileConfig& cfg, const std::string&, const char* src, Tally& tally) {
    if (!cfg.quic) return loop.hold(std::chrono::seconds(1));
    std::vector<std::shared_ptr<quic::Connection>> held;
    for (int i = 0; i < kQuicSilentHeld && loop.on(); ++i) {
        tally.tried.fetch_add(1, std::memory_order_relaxed);
        if (auto c = cfg.quic->connect(src)) {
            tally.admitted.fetch_add(1, std::memory_order_relaxed);
            held.push_back(std::move(c));
        }
    }
    loop.hold(std::chrono::seconds(1));
    for (auto& c : held) c->close(0, "done");
}

void quic_streams_first(const Loop& loop, const HostileConfig& cfg, const std::string&, const char* src,
                        Tally& tally) {
    if (!cfg.quic) return loop.hold(std::chrono::seconds(1));
    tally.tried.fetch_add(1, std::memory_order_relaxed);
    auto c = cfg.quic->connect(src);
    if (!c) return loop.hold(std::chrono::milliseconds(100));
    // "let in" counts connections the relay kept open after the junk.
    if (cfg.quic->streams_first(c, 4 << 20)) tally.admitted.fetch_add(1, std::memory_order_relaxed);
    c->close(0, "done");
}

}  // namespace

const char* attack_name(Attack a) {
    switch (a) {
        case Attack::EmptyFrames: return "empty out-of-order DATA";
        case Attack::DeflateBombs: return "over-inflating DATA_DEFLATE";
        case Attack::SessionsPerToken: return "100 sessions per token";
        case Attack::HalfHellos: return "half-sent hellos";
        case Attack::StalledFrames: return "carriers stopped mid-frame";
        case Attack::QuicSilent: return "QUIC, never logging in";
        case Attack::QuicStreamsFirst: return "QUIC, streams before login";
    }
    return "?";
}

std::optional<Attack> attack_from_flag(std::string_view name) {
    constexpr std::pair<std::string_view, Attack> kFlags[] = {{"empty", Attack::EmptyFrames},
                                                              {"deflate", Attack::DeflateBombs},
                                                              {"sessions", Attack::SessionsPerToken},
                                                              {"hellos", Attack::HalfHellos},
                                                              {"stalled", Attack::StalledFrames},
                                                              {"quic-silent", Attack::QuicSilent},
                                                              {"quic-streams", Attack::QuicStreamsFirst}};
    for (auto [flag, attack] : kFlags)
        if (flag == name) return attack;
    return std::nullopt;
}

HostileClients::HostileClients(HostileConfig config) : config_(std::move(config)) {}

HostileClients::~HostileClients() { stop(); }

void HostileClients::start() {
    stopping_ = false;
    for (size_t i = 0; i < config_.tokens.size(); ++i) threads_.emplace_back([this, i] { run(i); });
}

void HostileClients::stop() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void HostileClients::run(size_t client) {
    using Round = void (*)(const Loop&, const HostileConfig&, const std::string&, const char*, Tally&);
    constexpr Round rounds[kAttackKinds] = {empty_frames, deflate_bombs,  many_sessions,     half_hellos,
                                            stalled_frames, quic_silent, quic_streams_first};
    const size_t kind = size_t(config_.attacks[client % config_.attacks.size()]);
    const std::string src = "127.0.1." + std::to_string(client + 1);
    Loop loop{stopping_};
    while (loop.on()) {
        try {
            rounds[kind](loop, config_, config_.tokens[client], src.c_str(), tallies_[kind]);
        } catch (const std::exception&) {
            loop.hold(std::chrono::milliseconds(100));  // refused before its hello: try again
        }
    }
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    cpu_us_.fetch_add(uint64_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000 +
                      uint64_t(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec));
}

}  // namespace corvane::bench
