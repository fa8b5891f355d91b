// Start, restart, stop and relay loss of the engine, seen through its C interface and logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include <thread>

#include "client/corvane.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/raw_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Returns the downloaded body, or a short text with curl's exit code. A failed transfer therefore
// shows up in the caller's hash comparison as a mismatch instead of needing a check of its own.
std::string fetch(const std::string& socks, const std::string& url, const std::string& out) {
    // --fail turns an HTTP error status into a non-zero exit, so an error page is not taken for
    // the body. --socks5-hostname leaves name resolution to the proxy.
    RunResult r = run_capture({"curl", "-sS", "--fail", "--max-time", "20", "-o", out, "--socks5-hostname", socks, url});
    return r.exit_code == 0 ? read_file(out) : "curl failed: " + std::to_string(r.exit_code);
}

// A relay on the fixture's port and tokens that serves its metrics; the metrics address.
std::string relay_with_metrics(std::unique_ptr<RelayProcess>& relay, const char* token) {
    const uint16_t metrics_port = free_tcp_port();
    // The port has to be read before the reset destroys the relay that knows it. The reset in turn
    // has to come before the new relay is built, because both listen on the same port.
    const uint16_t relay_port = relay->port();
    relay.reset();
    relay = std::make_unique<RelayProcess>(
        relay_port, std::vector<std::string>{token}, true,
        std::vector<std::string>{"--metrics-listen", "127.0.0.1:" + std::to_string(metrics_port)});
    return "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
}

TEST(CInterface, StatsAreEmptyWithoutEngineAndNullArgumentsAreRefused) {
    // The string belongs to the caller and goes back through corvane_free_string, which also
    // accepts null.
    char* s = corvane_stats_json();
    EXPECT_STREQ(s, "{}");
    corvane_free_string(s);
    corvane_free_string(nullptr);
    EXPECT_EQ(corvane_start(nullptr, "t", 1, 0, 0), -1);
    EXPECT_EQ(corvane_start("127.0.0.1:1", nullptr, 1, 0, 0), -1);
    // Stop, a second stop and a forced reconnect must all be harmless with no engine running. The
    // stats read afterwards still give "{}", so none of them brought one up.
    corvane_stop();
    corvane_stop();
    corvane_force_reconnect();
    s = corvane_stats_json();
    EXPECT_STREQ(s, "{}");
    corvane_free_string(s);
}

TEST_F(TunnelFixture, StatsJsonDescribesTheStripedTier) {
    uint16_t socks = free_tcp_port();
    // Asks for 100 carriers, while the checks below expect 32 as both target and warm count: the
    // request is capped, not refused.
    ASSERT_EQ(corvane_start(relay_->address().c_str(), kToken, 100, socks, 0), 0);
    ASSERT_TRUE(wait_warm(32)) << log_->all();
    EXPECT_EQ(corvane_start(nullptr, kToken, 1, 0, 0), -1);  // running engine untouched
    char* s = corvane_stats_json();
    // Copied before the free, since s must not be read afterwards.
    std::string json = s;
    corvane_free_string(s);
    // Only the start of the JSON is compared, so fields after warm_carriers may vary or be added
    // without breaking the test. The order of these first four is fixed by it.
    EXPECT_TRUE(json.starts_with("{\"transport\":\"tcp-striped\",\"active_server\":\"" + relay_->address() +
                                 "\",\"target_carriers\":32,\"warm_carriers\":32,"))
        << json;
    EXPECT_NE(log_->all().find("[corvane-client v2] Carrier #32 READY"), std::string::npos);
    EXPECT_EQ(log_->count("HTTP/CONNECT"), 0u) << "port 0 starts no HTTP listener";
    EXPECT_EQ(log_->count("[corvane-client v3] Tier-1 QUIC UDP unavailable ("), 1u);
}

TEST_F(TunnelFixture, StartingTwiceOnTheSamePortsServes) {
    uint16_t socks = free_tcp_port(), http = free_tcp_port();
    // The test calls corvane_start itself instead of start_engine, so it has to set the port that
    // the later fetch through socks_addr() relies on.
    socks_port_ = socks;
    ASSERT_EQ(corvane_start(relay_->address().c_str(), kToken, 2, socks, http), 0);
    // A second start replaces the running engine. Its listeners must be gone before the new ones
    // bind the same ports, which the log shows as one "stopped" line and two "listening" lines for
    // SOCKS5.
    ASSERT_EQ(corvane_start(relay_->address().c_str(), kToken, 2, socks, http), 0);
    ASSERT_TRUE(wait_warm(2));
    EXPECT_EQ(log_->count("[corvane-client] SOCKS5 (TCP) listener stopped on 127.0.0.1:" + std::to_string(socks)), 1u);
    EXPECT_EQ(log_->count("[corvane-client] SOCKS5 0-RTT (TCP) proxy listening on 127.0.0.1:" + std::to_string(socks)),
              2u);
    EXPECT_EQ(log_->count("error"), 0u) << log_->all();
    std::string got = fetch(socks_addr(), origin_->url("/bytes/300000"), dir_ + "/a");
    EXPECT_EQ(sha256_hex(as_bytes(got)), sha256_hex(origin_bytes(300000)));
}

TEST_F(TunnelFixture, CarriersComeBackAfterTheRelayRestarts) {
    start_engine(3);
    ASSERT_TRUE(wait_warm(3));
    relay_->kill();
    // Waiting for warm to reach 0 before the restart matters: otherwise wait_warm(3) could be met
    // by the old carriers, before the engine had noticed the loss.
    ASSERT_TRUE(events_->wait_for("carriers", 5s, 1, [](const nlohmann::json& e) { return e["warm"] == 0; }))
        << events_->kinds();
    EXPECT_EQ(stats().warm_carriers, 0u);
    relay_->restart();
    ASSERT_TRUE(wait_warm(3, 15s)) << events_->kinds();
    std::string got = fetch(socks_addr(), origin_->url("/bytes/2000000"), dir_ + "/b");
    EXPECT_EQ(sha256_hex(as_bytes(got)), sha256_hex(origin_bytes(2000000)));
}

TEST_F(TunnelFixture, ProxyPortInUseFailsTheStartAndLeavesNothingRunning) {
    uint16_t taken = 0;
    // listen_loopback stores the port it bound in taken, and the open socket keeps that port busy
    // until holder is closed.
    int holder = listen_loopback(taken);
    uint16_t http = free_tcp_port();
    // A port that cannot be bound gives -2, distinct from the -1 for null arguments.
    EXPECT_EQ(corvane_start(relay_->address().c_str(), kToken, 1, taken, http), -2);
    EXPECT_TRUE(log_->wait_for("[corvane-client] SOCKS5 error: ", 1s)) << log_->all();
    char* s = corvane_stats_json();
    EXPECT_STREQ(s, "{}");
    corvane_free_string(s);
    RawClient c(http);
    EXPECT_FALSE(c.connected()) << "the other proxy port must not be left listening";
    ::close(holder);
    // The same call succeeds once the port is free.
    EXPECT_EQ(corvane_start(relay_->address().c_str(), kToken, 1, taken, http), 0);
}

// Out of descriptors, accept fails; the listener keeps its port and serves again once
// descriptors are freed.
TEST_F(TunnelFixture, ListenerServesAgainAfterRunningOutOfDescriptors) {
    start_engine(1);
    ASSERT_TRUE(wait_warm(1));
    rlimit old{};
    // The old limit is kept so that it can be put back before curl is started.
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    size_t open_now = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
        ++open_now;
    rlimit tight = old;
    // Leaves room for about 8 more descriptors. The engine runs in this process, so 16 connections
    // want up to 16 on the client side and 16 on the accepting side. Only the soft limit is
    // lowered, which lets it be raised again without privileges.
    tight.rlim_cur = open_now + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 0; i < 16; ++i) hogs.push_back(std::make_unique<RawClient>(socks_port_));
    ASSERT_TRUE(log_->wait_for("[corvane-client] SOCKS5 error: ", 3s)) << log_->all();
    // Dropping the clients and restoring the limit both come before the fetch, which needs
    // descriptors to run curl and to be accepted by the listener.
    hogs.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    std::string got = fetch(socks_addr(), origin_->url("/bytes/100000"), dir_ + "/fd");
    EXPECT_EQ(sha256_hex(as_bytes(got)), sha256_hex(origin_bytes(100000)));
}

TEST_F(TunnelFixture, LocalConnectionsThatSendNoRequestAreClosed) {
    // Set before start_engine so that the engine starts with the short timeout.
    request_timeout_ = 300ms;
    start_engine(1);
    ASSERT_TRUE(wait_warm(1));
    for (uint16_t port : {socks_port_, http_port_}) {
        RawClient silent(port);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(silent.read_all(5s), "");
        // The read gives up by itself after 5 s, so an end before 4 s can only come from the other
        // side. With a 300 ms timeout that leaves ample slack for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "closed by the engine, not by our own limit";
    }
    RawClient partial(http_port_);
    partial.send("GET http://127.0.0.1/ HTTP/1.1\r\n");  // never finishes its head
    EXPECT_EQ(partial.read_all(5s), "");
}

// The relay counts the payload it carries each way; the operator reads it from its metrics.
TEST_F(TunnelFixture, RelayMetricsCountTheBytesCarried) {
    const std::string metrics_url = relay_with_metrics(relay_, kToken);
    start_engine(2);
    ASSERT_TRUE(wait_warm(1));
    RunResult up = run_capture({"curl", "-sS", "--fail", "--max-time", "20", "-o", "/dev/null", "--socks5-hostname",
                                socks_addr(), origin_->url("/bytes/300000")});
    ASSERT_EQ(up.exit_code, 0);
    // Polled because the counters may be updated slightly after curl has finished.
    EXPECT_TRUE(wait_until([&] {
        // At least 300000, not exactly, since the origin's response head travels with the body.
        return prometheus_value(metrics_url, "corvane_relay_bytes_total{direction=\"from_targets\"}") >= 300000 &&
               prometheus_value(metrics_url, "corvane_relay_bytes_total{direction=\"to_targets\"}") > 0;  // the request
    }));
}

// A refused token is an event the engine reports, no carrier stays up, nothing flows, and the
// engine keeps trying: the relay's metrics count every refused hello.
TEST_F(TunnelFixture, WrongTokenCarriesNothingAndKeepsRetrying) {
    const std::string metrics_url = relay_with_metrics(relay_, kToken);
    start_engine(2, false, "not-the-token");
    EXPECT_TRUE(events_->wait_for("auth_refused", 10s)) << events_->kinds();
    const auto refused_hellos = [&] { return prometheus_value(metrics_url, "corvane_relay_refusals_total{reason=\"hello\"}"); };
    // Two carriers with one refused hello each would give 2, so waiting for 3 asks for at least
    // one further attempt.
    EXPECT_TRUE(wait_until([&] { return refused_hellos() >= 3; })) << refused_hellos();
    EXPECT_EQ(stats().warm_carriers, 0u);
    RunResult r = run_capture({"curl", "-sS", "--max-time", "8", "-o", "/dev/null", "--socks5-hostname", socks_addr(),
                               origin_->url("/bytes/1000")});
    // Without --fail curl exits with 0 even for an HTTP error status, so a non-zero code means
    // that the transfer itself failed.
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(relay_->process().log().find("not-the-token"), std::string::npos) << "token must never be logged";
    EXPECT_EQ(relay_->process().log().find("stream done"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
