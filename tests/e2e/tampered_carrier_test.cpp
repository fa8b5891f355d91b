// Someone on the cabin network between the engine and the relay: a forwarder on loopback that
// alters, cuts, repeats or splices carrier bytes, or stops passing them. Whatever it does, the
// carrier it touched closes, streams recover or are reset, and no download completes with
// wrong bytes; a party posing as the relay is reported as such within a round trip.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/base/events.h"
#include "client/pool/carrier_pool.h"
#include "core/crypto/x25519.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/process.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Dir { ToRelay, ToClient };

struct Fault {
    enum Kind {
        Flip,       // one bit of the byte at `at`
        Cut,        // the bytes before `at` pass, then the connection is cut both ways
        Duplicate,  // the read holding `at` is passed on twice
        Splice,     // 64 bytes of carrier 0's stream (same direction, same offset) go in at `at`
        Blackhole,  // nothing from `at` on is passed on, and the connection stays open
        FlipArmed,  // the last byte of the first read after arm()
    };
    Kind kind = Flip;
    size_t carrier = 0;  // carriers counted in the order their hellos arrive (probes are not)
    Dir dir = Dir::ToClient;
    size_t at = 0;       // byte offset in that direction, the relay's share or the hello included
};

// The forwarder. Each connection has a pump thread per direction; all of them end with it.
class Tamperer {
public:
    Tamperer(uint16_t relay_port, Fault fault) : relay_port_(relay_port), fault_(fault) {
        listen_fd_ = listen_loopback(port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Tamperer() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(m_);
            for (auto& l : links_) {
                ::shutdown(l->client_fd, SHUT_RDWR);
                ::shutdown(l->relay_fd, SHUT_RDWR);
            }
        }
        for (auto& t : pumps_) t.join();
        for (auto& l : links_) {
            ::close(l->client_fd);
            ::close(l->relay_fd);
        }
        ::close(listen_fd_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void arm() { armed_ = true; }
    bool fired() const { return fired_; }

    // The touched carrier's connection has ended, closed by the engine or the relay.
    bool wait_touched_closed(std::chrono::milliseconds limit) {
        return wait_until(
            [this] {
                std::lock_guard lock(m_);
                for (auto& l : links_)
                    if (l->touched) return l->pumps_done == 2;
                return false;
            },
            limit);
    }
    // How many bytes of one carrier have passed in one direction so far.
    size_t passed(size_t carrier, Dir dir) {
        std::lock_guard lock(m_);
        for (auto& l : links_)
            if (l->carrier == int(carrier)) return l->sent[dir == Dir::ToRelay ? 0 : 1].size();
        return 0;
    }
    // The bytes one carrier's client sent, from its hello on.
    Bytes client_bytes(size_t carrier) {
        std::lock_guard lock(m_);
        for (auto& l : links_)
            if (l->carrier == int(carrier)) return l->sent[0];
        return {};
    }

private:
    struct Link {
        int client_fd = -1;
        int relay_fd = -1;
        int carrier = -1;
        bool touched = false;
        int pumps_done = 0;
        size_t offset[2] = {0, 0};
        Bytes sent[2];  // what passed, kept for the first few MiB
    };
    static constexpr size_t kKeepBytes = 4u << 20;

    void accept_loop() {
        while (!stop_) {
            int c = ::accept(listen_fd_, nullptr, nullptr);
            if (c < 0) return;
            int r = connect_loopback(relay_port_);
            if (r < 0) {
                ::close(c);
                continue;
            }
            auto link = std::make_shared<Link>();
            link->client_fd = c;
            link->relay_fd = r;
            std::lock_guard lock(m_);
            links_.push_back(link);
            pumps_.emplace_back([this, link] { pump(link, Dir::ToRelay); });
            pumps_.emplace_back([this, link] { pump(link, Dir::ToClient); });
        }
    }

    // Under m_: what to send for this read, per the fault.
    Bytes apply(Link& l, Dir dir, Bytes chunk, bool& cut) {
        const size_t d = dir == Dir::ToRelay ? 0 : 1;
        const size_t from = l.offset[d];
        l.offset[d] += chunk.size();
        if (dir == Dir::ToRelay && l.carrier < 0 && from == 0) l.carrier = next_carrier_++;
        const bool mine = l.carrier == int(fault_.carrier) && dir == fault_.dir;
        if (l.touched && fault_.kind == Fault::Blackhole && mine) return {};
        if (fired_ || !mine) return chunk;
        if (fault_.kind == Fault::FlipArmed) {
            if (!armed_) return chunk;
            chunk.back() ^= 0x10;
        } else {
            // The first read that reaches `at` (a splice waits until its donor has the bytes).
            if (fault_.at >= from + chunk.size()) return chunk;
            const size_t at = fault_.at > from ? fault_.at - from : 0;
            switch (fault_.kind) {
            case Fault::Flip: chunk[at] ^= 0x10; break;
            case Fault::Cut:
                chunk.resize(at);
                cut = true;
                break;
            case Fault::Duplicate: chunk.insert(chunk.end(), chunk.begin(), chunk.end()); break;
            case Fault::Splice: {
                Bytes donor;
                for (auto& other : links_)
                    if (other->carrier == 0) donor = other->sent[d];
                if (donor.size() < fault_.at + 64) return chunk;  // not yet: try the next read
                chunk.insert(chunk.begin() + ptrdiff_t(at), donor.begin() + ptrdiff_t(fault_.at),
                             donor.begin() + ptrdiff_t(fault_.at + 64));
                break;
            }
            case Fault::Blackhole: chunk.resize(at); break;
            case Fault::FlipArmed: break;
            }
        }
        l.touched = true;
        fired_ = true;
        return chunk;
    }

    void pump(std::shared_ptr<Link> link, Dir dir) {
        const int src = dir == Dir::ToRelay ? link->client_fd : link->relay_fd;
        const int dst = dir == Dir::ToRelay ? link->relay_fd : link->client_fd;
        Bytes buf(64 * 1024);
        while (!stop_) {
            pollfd pfd{src, POLLIN, 0};
            int p = ::poll(&pfd, 1, 100);
            if (p == 0) continue;
            ssize_t n = p < 0 ? -1 : ::recv(src, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            bool cut = false;
            Bytes out;
            {
                std::lock_guard lock(m_);
                out = apply(*link, dir, Bytes(buf.begin(), buf.begin() + n), cut);
                Bytes& kept = link->sent[dir == Dir::ToRelay ? 0 : 1];
                if (kept.size() < kKeepBytes) kept.insert(kept.end(), buf.begin(), buf.begin() + n);
            }
            if (!out.empty() && !send_all(dst, out.data(), out.size())) break;
            if (cut) {
                ::shutdown(src, SHUT_RDWR);
                ::shutdown(dst, SHUT_RDWR);
                break;
            }
        }
        ::shutdown(dst, SHUT_WR);
        std::lock_guard lock(m_);
        ++link->pumps_done;
    }

    uint16_t relay_port_;
    const Fault fault_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> fired_{false};
    std::mutex m_;
    int next_carrier_ = 0;
    std::vector<std::shared_ptr<Link>> links_;
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

struct Transfer {
    bool completed = false;
    bool right_bytes = false;
};

constexpr size_t kShare = 32;
constexpr size_t kHello = 116;

class TamperedCarrier : public TunnelFixture {
protected:
    Transfer download(size_t n) {
        const std::string out = dir_ + "/down";
        ::unlink(out.c_str());
        RunResult r = run_capture({"curl", "-sS", "--fail", "--max-time", "40", "-o", out, "--socks5-hostname",
                                   socks_addr(), origin_->url("/bytes/" + std::to_string(n))});
        const std::string got = read_file(out);
        return {r.exit_code == 0, sha256_hex(as_bytes(got)) == sha256_hex(origin_bytes(n))};
    }
    Transfer upload(size_t n) {
        const Bytes body = origin_bytes(n);
        write_file(dir_ + "/up", std::string(body.begin(), body.end()));
        RunResult r = run_capture({"curl", "-sS", "--fail", "--max-time", "40", "--data-binary", "@" + dir_ + "/up",
                                   "--socks5-hostname", socks_addr(), origin_->url("/sha256")});
        // The origin hashes what reached it: a match means the relay passed on exactly the body.
        return {r.exit_code == 0, r.out == sha256_hex(body)};
    }
};

struct Case {
    const char* name;
    Fault fault;
    uint32_t carriers;
    enum Traffic { Download, Upload, SmallDownloadArmed, None } traffic;
    // Altered before the relay's first frame opened: reported as someone posing as the relay.
    bool reported_impostor = false;
};

// Offsets past the opening land inside the bulk of a 6 MiB transfer: in a data payload
// almost always (a frame is 23 header bytes and 16,020 payload bytes).
constexpr size_t kMid = 1u << 20;

const Case kCases[] = {
    {"relay's first header (NEW_SESSION, its length)", {Fault::Flip, 0, Dir::ToClient, kShare + 5}, 1, Case::None,
     true},
    {"client's first header (WINDOW, its length)", {Fault::Flip, 0, Dir::ToRelay, kHello + 5}, 1, Case::None},
    {"data payload to the client", {Fault::Flip, 0, Dir::ToClient, kMid}, 1, Case::Download},
    {"data payload to the relay", {Fault::Flip, 0, Dir::ToRelay, kMid}, 1, Case::Upload},
    {"last record of a reply (FIN)", {Fault::FlipArmed, 0, Dir::ToClient, 0}, 1, Case::SmallDownloadArmed},
    {"truncated inside a record", {Fault::Cut, 0, Dir::ToClient, kMid + 7}, 1, Case::Download},
    {"a segment sent twice", {Fault::Duplicate, 0, Dir::ToClient, kMid}, 1, Case::Download},
    {"another carrier's bytes spliced in", {Fault::Splice, 1, Dir::ToClient, kMid / 4}, 2, Case::Download},
};

class TamperCases : public TamperedCarrier, public ::testing::WithParamInterface<Case> {};

TEST_P(TamperCases, CarrierClosesStreamsRecoverNoWrongBytes) {
    const Case& c = GetParam();
    Tamperer mitm(relay_->port(), c.fault);
    start_engine(c.carriers, false, kToken, mitm.address());
    if (c.traffic != Case::None) {
        ASSERT_TRUE(wait_warm(c.carriers, 20s)) << log_->all();
    }

    Transfer t;
    if (c.traffic == Case::Download) t = download(6u << 20);
    if (c.traffic == Case::Upload) t = upload(6u << 20);
    if (c.traffic == Case::SmallDownloadArmed) {
        // Past the first PING's PONG (the relay sends something after its first frame), so the
        // reply is the next thing the relay sends.
        const size_t first = mitm.passed(c.fault.carrier, Dir::ToClient);
        ASSERT_TRUE(wait_until([&] { return mitm.passed(c.fault.carrier, Dir::ToClient) > first; }, 20s));
        mitm.arm();
        t = download(3000);
    }
    EXPECT_TRUE(wait_until([&] { return mitm.fired(); }, 20s));
    EXPECT_TRUE(!t.completed || t.right_bytes) << "a transfer completed with altered bytes";
    EXPECT_TRUE(mitm.wait_touched_closed(30s)) << "the touched carrier stayed open";

    // Recovered: carriers come back and transfers are whole again.
    ASSERT_TRUE(wait_warm(c.carriers, 20s)) << log_->all();
    Transfer after = download(1u << 20);
    EXPECT_TRUE(after.completed && after.right_bytes);
    EXPECT_EQ(events_->count("relay_impostor"), c.reported_impostor ? 1u : 0u) << events_->kinds();
}

INSTANTIATE_TEST_SUITE_P(Faults, TamperCases, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(uint8_t(*p)) ? *p : '_';
    return n;
});

// A whole carrier recorded off the wire and played to the relay again opens no stream there.
TEST_F(TamperedCarrier, RecordedCarrierReplayedToTheRelayIsRefused) {
    Tamperer mitm(relay_->port(), {Fault::Flip, 99, Dir::ToClient, 0});  // records, touches nothing
    start_engine(1, false, kToken, mitm.address());
    ASSERT_TRUE(wait_warm(1, 20s)) << log_->all();
    ASSERT_TRUE(download(200'000).right_bytes);
    const Bytes recorded = mitm.client_bytes(0);
    ASSERT_GT(recorded.size(), kHello);

    const int fd = connect_loopback(relay_->port());
    ASSERT_GE(fd, 0);
    uint8_t share[kShare];
    ASSERT_TRUE(read_exact(fd, share, sizeof share, 5s));
    send_all(fd, recorded.data(), recorded.size());
    uint8_t byte;
    EXPECT_FALSE(read_exact(fd, &byte, 1, 5s)) << "the relay answered a replayed carrier";
    ::close(fd);
    // The engine's own carrier is untouched.
    EXPECT_TRUE(download(200'000).right_bytes);
}

// Something at the relay's address that takes the hello but does not hold the token's keys.
class FakeRelay {
public:
    enum class Answer { Garbage, ZeroShare, Silence };

    explicit FakeRelay(Answer answer) : answer_(answer) {
        listen_fd_ = listen_loopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeRelay() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        std::lock_guard lock(m_);
        for (int fd : conns_) ::close(fd);
        ::close(listen_fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    uint16_t port() const { return port_; }
    int hellos() const { return hellos_; }

private:
    void run() {
        while (!stop_) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            {
                std::lock_guard lock(m_);
                conns_.push_back(fd);
            }
            Bytes share(kShare, 0);
            if (answer_ != Answer::ZeroShare)
                for (size_t i = 0; i < share.size(); ++i) share[i] = uint8_t(i * 37 + 11);
            send_all(fd, share.data(), share.size());
            Bytes hello(kHello);
            if (!read_exact(fd, hello.data(), hello.size(), 5s)) continue;  // a latency probe
            ++hellos_;
            if (answer_ == Answer::Garbage) {
                Bytes junk(200, 0x5a);
                send_all(fd, junk.data(), junk.size());
            }
        }
    }

    const Answer answer_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> hellos_{0};
    mutable std::mutex m_;
    std::vector<int> conns_;
    std::thread thread_;
};

TEST_F(TamperedCarrier, ImpostorRelayIsReportedAndNeverWarm) {
    for (auto answer : {FakeRelay::Answer::Garbage, FakeRelay::Answer::ZeroShare}) {
        SCOPED_TRACE(answer == FakeRelay::Answer::Garbage ? "bytes that do not open" : "a low-order share");
        events_.reset();  // before the next one takes the callback
        events_ = std::make_unique<EngineEvents>();
        FakeRelay fake(answer);
        start_engine(2, false, kToken, fake.address());
        // One round trip on loopback, well inside the 10 s allowed for a silent relay.
        EXPECT_TRUE(events_->wait_for("relay_impostor", 5s)) << events_->kinds();
        EXPECT_EQ(events_->count("relay_impostor"), 1u) << events_->kinds();
        EXPECT_EQ(events_->count("auth_refused"), 0u);
        EXPECT_EQ(events_->count("ready"), 0u);
        EXPECT_EQ(stats().warm_carriers, 0u);
        EXPECT_EQ(stats().state, "relay_impostor");
        client::engine_stop();
    }
}

// A pool of our own, with short liveness limits, to see silent carriers replaced.
struct PoolRun {
    asio::io_context io;
    std::shared_ptr<client::CarrierPool> pool;
    std::thread thread;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};

    PoolRun(const std::string& server, std::string token) {
        client::PoolConfig cfg;
        cfg.server = server;
        cfg.token = std::move(token);
        cfg.carriers = 1;
        pool = client::CarrierPool::create(cfg, {.first_frame = 600ms, .silence = 800ms});
        pool->start(io.get_executor());
        thread = std::thread([this] { io.run(); });
    }
    ~PoolRun() {
        pool->shutdown();
        work.reset();
        io.stop();
        thread.join();
    }
};

TEST_F(TamperedCarrier, SilentCarriersAreClosedAndReplaced) {
    // A relay that takes the hello and never says a word: closed after the first-frame limit
    // (a pool of one carrier says a second hello only once the first carrier has gone).
    {
        FakeRelay fake(FakeRelay::Answer::Silence);
        PoolRun run(fake.address(), kToken);
        EXPECT_TRUE(wait_until([&] { return fake.hellos() >= 2; }, 10s)) << "hellos " << fake.hellos();
        EXPECT_EQ(run.pool->stats().warm_carriers, 0u);
    }
    // A carrier whose relay bytes stop after its first frames (PONGs never come back): closed
    // after the silence limit and replaced by one that works.
    Tamperer mitm(relay_->port(), {Fault::Blackhole, 0, Dir::ToClient, kShare + 86});
    PoolRun run(mitm.address(), kToken);
    EXPECT_TRUE(mitm.wait_touched_closed(10s));
    EXPECT_TRUE(wait_until([&] { return run.pool->stats().warm_carriers == 1; }, 10s));
}

}  // namespace
}  // namespace corvane::testing
