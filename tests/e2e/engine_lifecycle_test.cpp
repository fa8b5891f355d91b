// Start, restart, stop and relay loss of the engine, seen through its C interface and logs.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "client/corvane.h"
#include "support/engine_fixture.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

std::string fetch(const std::string& socks, const std::string& url, const std::string& out) {
    RunResult r = run_capture({"curl", "-sS", "--fail", "--max-time", "20", "-o", out, "--socks5-hostname", socks, url});
    return r.exit_code == 0 ? read_file(out) : "curl failed: " + std::to_string(r.exit_code);
}

TEST(CInterface, StatsAreEmptyWithoutEngineAndNullArgumentsAreRefused) {
    char* s = corvane_stats_json();
    EXPECT_STREQ(s, "{}");
    corvane_free_string(s);
    corvane_free_string(nullptr);
    EXPECT_EQ(corvane_start(nullptr, "t", 1, 0, 0), -1);
    EXPECT_EQ(corvane_start("127.0.0.1:1", nullptr, 1, 0, 0), -1);
    corvane_stop();
    corvane_stop();
    corvane_force_reconnect();
    s = corvane_stats_json();
    EXPECT_STREQ(s, "{}");
    corvane_free_string(s);
}

TEST_F(TunnelFixture, StatsJsonDescribesTheStripedTier) {
    uint16_t socks = free_tcp_port();
    ASSERT_EQ(corvane_start(relay_->address().c_str(), kToken, 100, socks, 0), 0);
    ASSERT_TRUE(wait_warm(32)) << log_->all();
    EXPECT_EQ(corvane_start(nullptr, kToken, 1, 0, 0), -1);  // running engine untouched
    char* s = corvane_stats_json();
    std::string json = s;
    corvane_free_string(s);
    EXPECT_TRUE(json.starts_with("{\"transport\":\"tcp-striped\",\"active_server\":\"" + relay_->address() +
                                 "\",\"target_carriers\":32,\"warm_carriers\":32,"))
        << json;
    EXPECT_NE(log_->all().find("[corvane-client v2] Carrier #32 READY"), std::string::npos);
    EXPECT_EQ(log_->count("HTTP/CONNECT"), 0u) << "port 0 starts no HTTP listener";
    EXPECT_EQ(log_->count("[corvane-client v3] Tier-1 QUIC UDP unavailable ("), 1u);
}

TEST_F(TunnelFixture, StartingTwiceOnTheSamePortsServes) {
    uint16_t socks = free_tcp_port(), http = free_tcp_port();
    socks_port_ = socks;
    ASSERT_EQ(corvane_start(relay_->address().c_str(), kToken, 2, socks, http), 0);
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
    ASSERT_TRUE(log_->wait_for(" dropped \xE2\x80\x94 reconnecting in 1s", 5s, 3)) << log_->all();
    EXPECT_EQ(stats().warm_carriers, 0u);
    size_t ready_before = log_->count(" READY (warm=");
    relay_->restart();
    ASSERT_TRUE(log_->wait_for(" READY (warm=", 15s, ready_before + 3)) << log_->all();
    ASSERT_TRUE(wait_warm(3));
    std::string got = fetch(socks_addr(), origin_->url("/bytes/2000000"), dir_ + "/b");
    EXPECT_EQ(sha256_hex(as_bytes(got)), sha256_hex(origin_bytes(2000000)));
}

// The client learns of a refused hello only when the relay closes the carrier, so no
// carrier stays up, nothing flows, and the engine keeps trying.
TEST_F(TunnelFixture, WrongTokenCarriesNothingAndKeepsRetrying) {
    start_engine(2, false, "not-the-token");
    ASSERT_TRUE(relay_->process().wait_for_log("refused carrier", 5s, 3)) << relay_->process().log();
    RunResult r = run_capture({"curl", "-sS", "--max-time", "8", "-o", "/dev/null", "--socks5-hostname", socks_addr(),
                               origin_->url("/bytes/1000")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(relay_->process().log().find("not-the-token"), std::string::npos) << "token must never be logged";
    EXPECT_EQ(relay_->process().log().find("stream done"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
