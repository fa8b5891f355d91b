// The QUIC tier end to end: our relay with a certificate from a throw-away CA, the engine
// trusting that CA through its environment overrides, curl as the client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "client/corvane.h"
#include "client/lib/engine_runtime.h"
#include "quic/test_certs.h"
#include "support/deaf_target.h"
#include "support/engine_fixture.h"
#include "support/raw_client.h"
#include "support/udp_forwarder.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class QuicTier : public ::testing::Test {
protected:
    static constexpr const char* kToken = "quic-e2e-token";

    void SetUp() override {
        dir_ = make_temp_dir();
        ca_ = certs_.make_ca("corvane-test-ca");
        cert_ = certs_.make_server_cert(ca_, "relay.test");
        setenv("CORVANE_RELAY_SERVER_NAME", "relay.test", 1);
        setenv("CORVANE_RELAY_CA_FILE", ca_.cert.c_str(), 1);
        log_ = std::make_unique<EngineLog>();
        events_ = std::make_unique<EngineEvents>();
        origin_ = std::make_unique<OriginServer>();
    }
    void TearDown() override {
        client::engine_stop();
        relays_.clear();
        origin_.reset();
        events_.reset();
        log_.reset();
    }

    RelayProcess& add_relay(bool quic, std::vector<std::string> more = {}) {
        std::vector<std::string> extra = std::move(more);
        if (quic) extra.insert(extra.end(), {"--cert", cert_.cert, "--key", cert_.key});
        relays_.push_back(std::make_unique<RelayProcess>(free_tcp_port(), std::vector<std::string>{kToken}, false, extra));
        return *relays_.back();
    }

    void start(const std::string& server, const std::string& token = kToken, client::QuicTimings timings = {},
               const std::string& dns_listen = "") {
        socks_ = free_tcp_port();
        http_ = free_tcp_port();
        client::ClientConfig c;
        c.server = server;
        c.token = token;
        c.socks_listen = "127.0.0.1:" + std::to_string(socks_);
        c.http_listen = "127.0.0.1:" + std::to_string(http_);
        c.carriers = 2;
        c.quic_timings = timings;
        c.dns_listen = dns_listen;
        // Both ports are bound when the start returns.
        ASSERT_EQ(client::engine_start(std::move(c)), 0);
    }
    // "ready" events of the QUIC tier through `relay`.
    size_t quic_ready(const RelayProcess& relay) const {
        return events_->count("ready", [&](const nlohmann::json& e) {
            return e["tier"] == "quic-bbr" && e["relay"] == relay.address();
        });
    }
    bool wait_quic_ready(const RelayProcess& relay, std::chrono::milliseconds limit, size_t n) const {
        return events_->wait_for("ready", limit, n, [&](const nlohmann::json& e) {
            return e["tier"] == "quic-bbr" && e["relay"] == relay.address();
        });
    }
    client::PoolStats stats() { return client::engine_current()->stats(); }
    std::string socks() const { return "127.0.0.1:" + std::to_string(socks_); }

    std::string fetch(const std::vector<std::string>& proxy, const std::string& path) {
        std::vector<std::string> argv = {"curl", "-sS", "--fail", "--max-time", "30", "-o", dir_ + "/out"};
        argv.insert(argv.end(), proxy.begin(), proxy.end());
        argv.push_back(origin_->url(path));
        RunResult r = run_capture(argv);
        return r.exit_code == 0 ? read_file(dir_ + "/out") : "curl exit " + std::to_string(r.exit_code);
    }

    corvane::test::TestCertDir certs_;
    corvane::test::TestCa ca_;
    corvane::test::TestServerCert cert_;
    std::string dir_;
    std::unique_ptr<EngineLog> log_;
    std::unique_ptr<EngineEvents> events_;
    std::unique_ptr<OriginServer> origin_;
    std::vector<std::unique_ptr<RelayProcess>> relays_;
    uint16_t socks_ = 0, http_ = 0;
};

// Programs that stop reading big downloads must not stall the other connections.
TEST_F(QuicTier, PausedReadersDoNotStallSmallFetches) {
    RelayProcess& relay = add_relay(true);
    start(relay.address());
    std::vector<std::unique_ptr<RawClient>> paused;
    for (int i = 0; i < 2; ++i) {
        paused.push_back(std::make_unique<RawClient>(http_));
        paused.back()->send("GET " + origin_->url("/bytes/50331648") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::this_thread::sleep_for(3s);  // their windows fill; nobody reads
    for (int i = 0; i < 10; ++i) {
        std::vector<std::string> argv = {"curl", "-sS", "--fail", "--max-time", "10", "-o", dir_ + "/small",
                                         "--socks5-hostname", socks(), origin_->url("/bytes/20000")};
        EXPECT_EQ(run_capture(argv).exit_code, 0) << "fetch " << i;
    }
    EXPECT_EQ(stats().open_streams, 2u);
    EXPECT_EQ(stats().total_streams, 12u);
    // The relay's load line counts them too.
    relay.process().signal(SIGUSR1);
    EXPECT_TRUE(relay.process().wait_for_log("quic_connections=1 quic_streams=2 ", 3s)) << relay.process().log();
    paused.clear();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stats().open_streams != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stats().open_streams, 0u);
}

// The upload direction: a target that stops reading holds its own stream, not the connection.
TEST_F(QuicTier, TargetThatStopsReadingAnUploadDoesNotStallOthers) {
    RelayProcess& relay = add_relay(true);
    start(relay.address());
    DeafTarget deaf;
    StalledUpload up(http_, deaf);
    ASSERT_TRUE(up.connected());
    std::this_thread::sleep_for(3s);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fetch({"--socks5-hostname", socks()}, "/bytes/20000").size(), 20000u) << "fetch " << i;
    std::string body = dir_ + "/upload";
    write_file(body, std::string(6000000, 'u'));
    RunResult r = run_capture({"curl", "-sS", "--fail", "--max-time", "20", "--data-binary", "@" + body,
                               "--socks5-hostname", socks(), origin_->url("/sha256")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, sha256_hex(as_bytes(std::string(6000000, 'u'))));
    EXPECT_FALSE(up.failed()) << "the stalled upload waits; it is not reset";
    EXPECT_EQ(stats().open_streams, 1u);
}

// A stop returns only once the engine's threads are joined and the proxy ports closed, so a
// start on the same ports right after it succeeds (the desktop app disconnects and reconnects
// this way).
TEST_F(QuicTier, StopJoinsTheEngineAndClosesThePortsBeforeReturning) {
    RelayProcess& relay = add_relay(true);
    start(relay.address());
    EXPECT_EQ(client::EngineRuntime::live_threads(), 2);
    for (int round = 0; round < 5; ++round) {
        RawClient busy(http_);  // a download in flight that nobody reads
        busy.send("GET " + origin_->url("/bytes/50331648") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(200ms);
        client::engine_stop();
        EXPECT_EQ(client::EngineRuntime::live_threads(), 0) << "round " << round;
        EXPECT_FALSE(RawClient(socks_).connected()) << "round " << round;
        EXPECT_FALSE(RawClient(http_).connected()) << "round " << round;
        client::ClientConfig c;
        c.server = relay.address();
        c.token = kToken;
        c.socks_listen = socks();
        c.http_listen = "127.0.0.1:" + std::to_string(http_);
        ASSERT_EQ(client::engine_start(std::move(c)), 0) << "round " << round << "\n" << log_->all();
    }
    EXPECT_EQ(stats().transport, "quic-bbr");
    EXPECT_EQ(sha256_hex(as_bytes(fetch({"--socks5-hostname", socks()}, "/bytes/100000"))),
              sha256_hex(origin_bytes(100000)));
}

TEST_F(QuicTier, DownloadsAndUploadsTravelOverOneQuicConnection) {
    RelayProcess& relay = add_relay(true);
    start(relay.address());
    // Ready when the start returns.
    EXPECT_EQ(quic_ready(relay), 1u) << events_->kinds();
    EXPECT_EQ(stats().transport, "quic-bbr");

    const size_t n = 4 * 1024 * 1024 + 9;
    const std::string http = "http://127.0.0.1:" + std::to_string(http_);
    for (auto proxy : std::vector<std::vector<std::string>>{{"--socks5-hostname", socks()}, {"-p", "-x", http}, {"-x", http}}) {
        std::string got = fetch(proxy, "/bytes/" + std::to_string(n));
        EXPECT_EQ(sha256_hex(as_bytes(got)), sha256_hex(origin_bytes(n))) << proxy[0];
        Bytes body = origin_bytes(n + 1);
        write_file(dir_ + "/up", std::string(body.begin(), body.end()));
        std::vector<std::string> argv = {"curl", "-sS", "--fail", "--data-binary", "@" + dir_ + "/up"};
        argv.insert(argv.end(), proxy.begin(), proxy.end());
        argv.push_back(origin_->url("/sha256"));
        EXPECT_EQ(run_capture(argv).out, sha256_hex(body)) << proxy[0];
    }
    // A connection's bytes are counted when its copy ends, a moment after curl has exited.
    client::PoolStats s = stats();
    for (int i = 0; i < 100 && (s.tx_bytes < 3 * n || s.rx_bytes < 3 * n); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s = stats();
    }
    EXPECT_EQ(s.transport, "quic-bbr");
    EXPECT_EQ(s.warm_carriers, 1u);
    EXPECT_EQ(s.target_carriers, 1u);
    EXPECT_LT(s.avg_rtt_ms, 1000u);
    EXPECT_EQ(s.total_streams, 6u);
    EXPECT_GE(s.rx_bytes, 3 * n);
    EXPECT_GE(s.tx_bytes, 3 * n);
}

// Parity is agreed with a relay that offers it and left off with one started --no-fec; both
// carry every byte. The relay counts the connections that used it as each one ends.
TEST_F(QuicTier, ParityIsAgreedWithRelaysThatOfferItAndLeftOffWithOthers) {
    for (bool offer : {true, false}) {
        SCOPED_TRACE(offer ? "relay offers parity" : "relay started --no-fec");
        const uint16_t metrics_port = free_tcp_port();
        const std::string metrics = "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
        std::vector<std::string> more = {"--metrics-listen", "127.0.0.1:" + std::to_string(metrics_port)};
        if (!offer) more.push_back("--no-fec");
        RelayProcess& relay = add_relay(true, more);
        start(relay.address());
        ASSERT_EQ(stats().transport, "quic-bbr");
        const size_t n = 1 << 20;
        EXPECT_EQ(sha256_hex(as_bytes(fetch({"--socks5-hostname", socks()}, "/bytes/" + std::to_string(n)))),
                  sha256_hex(origin_bytes(n)));
        client::engine_stop();
        const auto open = [&] { return prometheus_value(metrics, "corvane_relay_open{what=\"quic_connections\"}"); };
        ASSERT_TRUE(wait_until([&] { return open() == 0; })) << open();
        EXPECT_EQ(prometheus_value(metrics, "corvane_relay_quic_parity_total{what=\"connections\"}"), offer ? 1 : 0);
        relays_.clear();
    }
}

TEST_F(QuicTier, WrongTokenIsRejectedAndTheStripedTierStarts) {
    RelayProcess& relay = add_relay(true);
    start(relay.address(), "wrong-token");
    // Told at once, by the QUIC tier; the striped tier is refused as well.
    EXPECT_EQ(events_->count("auth_refused"), 1u) << events_->kinds();
    EXPECT_EQ(events_->count("ready"), 0u) << events_->kinds();
    EXPECT_EQ(stats().transport, "tcp-striped");
    EXPECT_TRUE(relay.process().wait_for_log("refused QUIC login", 5s));
    EXPECT_EQ(relay.process().log().find("wrong-token"), std::string::npos);
}

TEST_F(QuicTier, SilentlyDroppedUdpFallsBackWithinTheLimit) {
    RelayProcess& relay = add_relay(false);
    // Something on the relay's UDP port that reads and never answers.
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(relay.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::atomic<bool> stop{false};
    std::thread sink([&] {
        char buf[2048];
        while (!stop) ::recv(udp, buf, sizeof buf, MSG_DONTWAIT), std::this_thread::sleep_for(1ms);
    });
    auto t0 = std::chrono::steady_clock::now();
    start(relay.address());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 9s);
    EXPECT_GE(took, 6s);
    EXPECT_EQ(log_->count("Tier-1 QUIC UDP unavailable (quic connect/auth timeout)"), 1u) << log_->all();
    EXPECT_EQ(fetch({"--socks5-hostname", socks()}, "/text/3000").size(), 3000u);
    stop = true;
    sink.join();
    ::close(udp);
}

TEST_F(QuicTier, SupervisorReconnectsAfterTheRelayRestarts) {
    RelayProcess& relay = add_relay(true);
    start(relay.address());
    relay.kill();
    // Idle time-out or the next keep-alive's refusal ends the connection.
    ASSERT_TRUE(events_->wait_for("reconnecting", 40s)) << events_->kinds();
    ASSERT_TRUE(events_->wait_for("relay_unreachable", 20s)) << events_->kinds();
    EXPECT_EQ(stats().state, "relay_unreachable");
    {
        // Meanwhile a new client waits about 4 s, then gets a general failure.
        RawClient c(socks_);
        c.send(std::string("\x05\x01\x00", 3));
        ASSERT_EQ(c.read_exact(2), std::string("\x05\x00", 2));
        auto t0 = std::chrono::steady_clock::now();
        c.send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
        EXPECT_EQ(c.read_exact(10, 10s), std::string("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 3500ms);
    }
    relay.restart();
    ASSERT_TRUE(wait_quic_ready(relay, 20s, 2)) << events_->kinds();
    EXPECT_EQ(fetch({"--socks5-hostname", socks()}, "/text/5000").size(), 5000u);
    EXPECT_EQ(stats().warm_carriers, 1u);
}

// A restarted relay answers the old connection's packets with a stateless reset, so the
// engine reconnects within seconds instead of waiting out its 25 s idle time-out.
TEST_F(QuicTier, RelayRestartIsNoticedWithinSeconds) {
    RelayProcess& relay = add_relay(true);
    start(relay.address());
    relay.kill();
    relay.restart();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_quic_ready(relay, 30s, 2)) << events_->kinds();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s) << log_->all();
    EXPECT_EQ(fetch({"--socks5-hostname", socks()}, "/text/5000").size(), 5000u);
}

TEST_F(QuicTier, RacePrefersQuicAndFallsBackToATcpOnlyRelay) {
    RelayProcess& tcp_only = add_relay(false);
    RelayProcess& quic = add_relay(true);
    start(tcp_only.address() + " , " + quic.address() + ",,");
    EXPECT_EQ(log_->count("[corvane-client v3.2] Auto-selected fastest PoP: " + quic.address() + " (quic-bbr @ "), 1u)
        << log_->all();
    EXPECT_EQ(stats().transport, "quic-bbr");
    client::engine_stop();

    RelayProcess& tcp_only2 = add_relay(false);
    start(tcp_only.address() + "," + tcp_only2.address());
    // Of two TCP answers the first to arrive wins; either may be first here.
    EXPECT_EQ(log_->count("[corvane-client v3.2] Auto-selected fastest PoP: " + tcp_only.address() + " (tcp @ ") +
                  log_->count("[corvane-client v3.2] Auto-selected fastest PoP: " + tcp_only2.address() + " (tcp @ "),
              1u)
        << log_->all();
    EXPECT_EQ(stats().transport, "tcp-striped");
    EXPECT_EQ(fetch({"--socks5-hostname", socks()}, "/text/1000").size(), 1000u);
}

TEST_F(QuicTier, MidFlightHandoffMovesNewStreamsWhileAnOldDownloadCompletes) {
    RelayProcess& a = add_relay(true);
    RelayProcess& b = add_relay(true);
    UdpDelayForwarder via_a(free_tcp_port(), a.port());
    UdpDelayForwarder via_b(free_tcp_port(), b.port());
    via_b.set_one_way_delay(150ms);
    const std::string pop_a = "127.0.0.1:" + std::to_string(via_a.port());
    const std::string pop_b = "127.0.0.1:" + std::to_string(via_b.port());
    client::QuicTimings timings;
    timings.handoff_check = 3s;
    start(pop_a + "," + pop_b, kToken, timings);
    ASSERT_EQ(log_->count("Auto-selected fastest PoP: " + pop_a + " (quic-bbr @ "), 1u) << log_->all();

    // A download read slowly, so it must outlive the hand-off on its old connection.
    const size_t n = 8 * 1024 * 1024;
    std::string long_download;
    std::atomic<bool> download_done{false};
    std::thread dl([&] {
        RawClient c(socks_);
        c.send(std::string("\x05\x01\x00", 3));
        c.read_exact(2);
        uint16_t port = origin_->port();
        c.send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) + char(port & 0xff));
        c.read_exact(10);
        c.send("GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: o\r\n\r\n");
        std::string resp;
        while (true) {
            std::string part = c.read_exact(64 * 1024, 20s);
            if (part.empty()) break;
            resp += part;
            std::this_thread::sleep_for(100ms);
        }
        size_t body = resp.find("\r\n\r\n");
        long_download = body == std::string::npos ? "" : resp.substr(body + 4);
        download_done = true;
    });
    std::this_thread::sleep_for(500ms);
    via_a.set_one_way_delay(150ms);
    via_b.set_one_way_delay(0ms);

    ASSERT_TRUE(events_->wait_for("ready", 30s, 1, [&](const nlohmann::json& e) { return e["relay"] == pop_b; }))
        << events_->kinds() << log_->all();
    EXPECT_FALSE(download_done.load()) << "the old download must still be running at the hand-off";
    EXPECT_EQ(events_->count("reconnecting"), 0u) << "make before break: never without a path";
    EXPECT_EQ(stats().active_server, pop_b);
    EXPECT_EQ(fetch({"--socks5-hostname", socks()}, "/text/20000").size(), 20000u);
    dl.join();
    EXPECT_EQ(sha256_hex(as_bytes(long_download)), sha256_hex(origin_bytes(n)));
}

// A client that resolved a name through the fake-address DNS connects by address; the
// relay still receives the name.
TEST_F(QuicTier, FakeAddressesTurnBackIntoNamesOnTheSocksListener) {
    if (run_capture({"sh", "-c", "command -v dig"}).exit_code != 0) GTEST_SKIP() << "dig not installed";
    RelayProcess& relay = add_relay(true);
    uint16_t dns = free_tcp_port();
    start(relay.address(), kToken, {}, "127.0.0.1:" + std::to_string(dns));
    ASSERT_TRUE(log_->wait_for("[corvane-client v3.2] FakeIP 0.2ms local DNS listening on 127.0.0.1:" +
                                   std::to_string(dns) + " (198.18.0.0/16)",
                               5s));
    std::string fake = run_capture({"dig", "+short", "+tries=1", "-p", std::to_string(dns), "@127.0.0.1", "LocalHost.", "A"}).out;
    ASSERT_EQ(fake, "198.18.0.10\n");
    std::string url = "http://198.18.0.10:" + std::to_string(origin_->port()) + "/text/777";
    RunResult r = run_capture({"curl", "-sS", "--fail", "--socks5", socks(), url});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 777u);
}

TEST_F(QuicTier, Socks5ClientThatSendsItsRequestAndDataAtOnceIsServed) {
    RelayProcess& relay = add_relay(true);
    start(relay.address());
    RawClient c(socks_);
    ASSERT_TRUE(c.send(socks5_connect_all_at_once(
        origin_->port(), "GET /text/100 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    const std::string replies("\x05\x00\x05\x00\x00\x01\0\0\0\0\0\0", 12);
    EXPECT_EQ(c.read_exact(12), replies);
    std::string response = c.read_all();
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200")) << response.substr(0, 80);
    EXPECT_EQ(response.size() - (response.find("\r\n\r\n") + 4), 100u);
}

TEST_F(QuicTier, ForcedReconnectClosesWithWakeAndReconnects) {
    RelayProcess& relay = add_relay(true);
    start(relay.address());
    corvane_force_reconnect();
    ASSERT_TRUE(events_->wait_for("reconnecting", 5s, 1, [](const nlohmann::json& e) {
        return e["reason"].get<std::string>().find("wake reconnect") != std::string::npos;
    })) << nlohmann::json(events_->all()).dump() << log_->all();
    ASSERT_TRUE(wait_quic_ready(relay, 10s, 2)) << events_->kinds();
    EXPECT_EQ(fetch({"--socks5-hostname", socks()}, "/text/100").size(), 100u);
}

}  // namespace
}  // namespace corvane::testing
