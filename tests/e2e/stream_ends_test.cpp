// How streams end, seen from both sides: the relay's stream cap is kept to exactly, and every
// stream the engine opened is closed at the relay however the local program leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "client/corvane.h"
#include "quic/test_certs.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/raw_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Descriptors the process holds now (its targets and carriers among them).
size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

bool wait_descriptors_at_most(pid_t pid, size_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (open_descriptors(pid) <= n) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

void send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
    }
}

// Reads until `n` bytes came or the peer closed.
void read_some_bytes(int fd, size_t n) {
    char buf[16384];
    size_t got = 0;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (got < n) {
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got), 0);
        if (r <= 0) return;
        got += size_t(r);
    }
}

void reset_close(int fd) {
    ::linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

std::string http_get(uint16_t port, size_t n) {
    return "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The ways a local program can leave a stream.
enum class Leave { ResetBeforeReply, ConnectThenReset, ResetMidTransfer, HalfCloseThenReset };

// One local connection through the SOCKS5 (or, for ConnectThenReset, the HTTP) proxy.
void leave_once(Leave how, uint16_t socks, uint16_t http, uint16_t origin) {
    switch (how) {
    case Leave::ResetBeforeReply: {
        int fd = connect_loopback(socks);
        if (fd < 0) return;
        send_all(fd, socks5_connect_all_at_once(origin, http_get(origin, 100000)));
        reset_close(fd);
        break;
    }
    case Leave::ConnectThenReset: {
        int fd = connect_loopback(http);
        if (fd < 0) return;
        send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(origin) + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                         http_get(origin, 100000));
        reset_close(fd);
        break;
    }
    case Leave::ResetMidTransfer: {
        int fd = connect_loopback(socks);
        if (fd < 0) return;
        send_all(fd, socks5_connect_all_at_once(origin, http_get(origin, 4 << 20)));
        read_some_bytes(fd, 12 + 20000);
        reset_close(fd);
        break;
    }
    case Leave::HalfCloseThenReset: {
        int fd = connect_loopback(socks);
        if (fd < 0) return;
        send_all(fd, socks5_connect_all_at_once(origin, http_get(origin, 4 << 20)));
        ::shutdown(fd, SHUT_WR);
        read_some_bytes(fd, 12 + 20000);
        reset_close(fd);
        break;
    }
    }
}

const char* leave_name(Leave l) {
    switch (l) {
    case Leave::ResetBeforeReply: return "reset before the reply";
    case Leave::ConnectThenReset: return "CONNECT then reset";
    case Leave::ResetMidTransfer: return "reset mid-transfer";
    case Leave::HalfCloseThenReset: return "half-close then reset";
    }
    return "?";
}

// How many connections each way; the mid-transfer ways move megabytes each, so fewer.
size_t rounds_for(Leave l) {
    return l == Leave::ResetBeforeReply || l == Leave::ConnectThenReset ? 10000 : 300;
}

class StreamEnds : public ::testing::TestWithParam<bool> {
protected:
    static constexpr const char* kToken = "stream-ends-token";

    void SetUp() override {
        dir_ = make_temp_dir();
        origin_ = std::make_unique<OriginServer>();
        events_ = std::make_unique<EngineEvents>();
    }
    void TearDown() override {
        client::engine_stop();
        relay_.reset();
        events_.reset();
        origin_.reset();
    }

    // A relay (with QUIC when `quic`) and the engine on fresh ports; waits for the tier.
    void start(bool quic, std::vector<std::string> relay_args = {}) {
        if (quic) {
            ca_ = certs_.make_ca("corvane-test-ca");
            cert_ = certs_.make_server_cert(ca_, "relay.test");
            setenv("CORVANE_RELAY_SERVER_NAME", "relay.test", 1);
            setenv("CORVANE_RELAY_CA_FILE", ca_.cert.c_str(), 1);
            relay_args.insert(relay_args.end(), {"--cert", cert_.cert, "--key", cert_.key});
        }
        relay_ = std::make_unique<RelayProcess>(free_tcp_port(), std::vector<std::string>{kToken}, false, relay_args);
        socks_ = free_tcp_port();
        http_ = free_tcp_port();
        client::ClientConfig c;
        c.server = relay_->address();
        c.token = kToken;
        c.socks_listen = "127.0.0.1:" + std::to_string(socks_);
        c.http_listen = "127.0.0.1:" + std::to_string(http_);
        c.carriers = 2;
        ASSERT_EQ(client::engine_start(std::move(c)), 0);
        ASSERT_TRUE(events_->wait_for("ready", 15s, 1, [&](const nlohmann::json& e) {
            return e["tier"] == (quic ? "quic-bbr" : "tcp-striped");
        })) << events_->kinds();
    }

    std::string fetch(const std::string& path, const std::string& out) {
        RunResult r = run_capture({"curl", "-sS", "--fail", "--max-time", "60", "-o", out, "--socks5-hostname",
                                   "127.0.0.1:" + std::to_string(socks_), origin_->url(path)},
                                  std::chrono::seconds(90));
        return r.exit_code == 0 ? read_file(out) : "curl exit " + std::to_string(r.exit_code);
    }

    std::string dir_;
    corvane::test::TestCertDir certs_;
    corvane::test::TestCa ca_;
    corvane::test::TestServerCert cert_;
    std::unique_ptr<OriginServer> origin_;
    std::unique_ptr<EngineEvents> events_;
    std::unique_ptr<RelayProcess> relay_;
    uint16_t socks_ = 0, http_ = 0;
};

// Under a cap of 16 streams, 60 fetches at once all complete intact: the engine queues the
// rest and the relay never resets one for being over the cap.
class StreamCap : public StreamEnds {};

TEST_F(StreamCap, SixtyFetchesUnderACapOfSixteenAllComplete) {
    start(false, {"--max-streams-per-session", "16"});
    constexpr int kFetches = 60;
    constexpr size_t kBytes = 300000;
    std::vector<std::string> got(kFetches);
    std::vector<std::thread> fetches;
    for (int i = 0; i < kFetches; ++i)
        fetches.emplace_back([&, i] { got[i] = fetch("/bytes/" + std::to_string(kBytes), dir_ + "/f" + std::to_string(i)); });
    for (auto& t : fetches) t.join();
    const std::string want = sha256_hex(origin_bytes(kBytes));
    // A stream the relay reset for being over its cap would fail its fetch.
    for (int i = 0; i < kFetches; ++i)
        EXPECT_EQ(sha256_hex(as_bytes(got[i])), want) << "fetch " << i << ": " << got[i].substr(0, 40);
}

// The same through `corvane run`.
TEST(StreamCapCli, SixtyFetchesUnderACapOfSixteenAllComplete) {
    std::string dir = make_temp_dir();
    OriginServer origin;
    RelayProcess relay(free_tcp_port(), {"cap-token"}, false, {"--max-streams-per-session", "16"});
    uint16_t socks = free_tcp_port();
    ChildProcess cli({bin_dir() + "/corvane", "run", "--server", relay.address(), "--carriers", "2", "--socks-port",
                      std::to_string(socks), "--http-port", "0"},
                     dir + "/cli.log", {"CORVANE_TOKEN=cap-token"});
    ASSERT_TRUE(cli.wait_for_log("| carriers 2/2", 15s)) << cli.log();
    constexpr int kFetches = 60;
    constexpr size_t kBytes = 200000;
    std::vector<int> exit_codes(kFetches, -1);
    std::vector<std::thread> fetches;
    for (int i = 0; i < kFetches; ++i)
        fetches.emplace_back([&, i] {
            std::string out = dir + "/f" + std::to_string(i);
            exit_codes[i] = run_capture({"curl", "-sS", "--fail", "--max-time", "60", "-o", out, "--socks5-hostname",
                                         "127.0.0.1:" + std::to_string(socks), origin.url("/bytes/" + std::to_string(kBytes))},
                                        std::chrono::seconds(90))
                                .exit_code;
        });
    for (auto& t : fetches) t.join();
    const std::string want = sha256_hex(origin_bytes(kBytes));
    for (int i = 0; i < kFetches; ++i) {
        EXPECT_EQ(exit_codes[i], 0) << "fetch " << i;
        EXPECT_EQ(sha256_hex(as_bytes(read_file(dir + "/f" + std::to_string(i)))), want) << "fetch " << i;
    }
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait(10s), 0) << cli.log();
}

// Thousands of local connections left in each way: the relay ends up holding what it held
// before (its descriptors are its streams' targets), on both tiers.
TEST_P(StreamEnds, EveryWayOfLeavingClosesTheStreamAtTheRelay) {
    const bool quic = GetParam();
    start(quic);
    EXPECT_EQ(fetch("/text/1000", dir_ + "/warm").size(), 1000u);
    const pid_t relay_pid = relay_->process().pid();
    ASSERT_TRUE(wait_descriptors_at_most(relay_pid, open_descriptors(relay_pid), 10s));
    const size_t baseline = open_descriptors(relay_pid);
    for (Leave how : {Leave::ResetBeforeReply, Leave::ConnectThenReset, Leave::ResetMidTransfer, Leave::HalfCloseThenReset}) {
        const size_t n = rounds_for(how);
        // Four clients at a time, as a browser's abandoned page loads would come.
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&, c] {
                for (size_t i = c; i < n; i += 4) leave_once(how, socks_, http_, origin_->port());
            });
        for (auto& t : clients) t.join();
        // The relay's target connections close once their streams are reset (or time out of a
        // stall); a few may be in their last moments, so allow a handful.
        EXPECT_TRUE(wait_descriptors_at_most(relay_pid, baseline + 4, 60s))
            << leave_name(how) << ": relay holds " << open_descriptors(relay_pid) << " descriptors, " << baseline
            << " before";
        // And the tunnel still serves.
        EXPECT_EQ(fetch("/text/2000", dir_ + "/after").size(), 2000u) << leave_name(how);
    }
    EXPECT_EQ(client::engine_current()->stats().open_streams, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothTiers, StreamEnds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Quic" : "Striped"; });

}  // namespace
}  // namespace corvane::testing
