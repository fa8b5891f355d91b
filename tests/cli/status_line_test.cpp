/*
 * Checks the status line built from two engine snapshots, the key that tells whether anything
 * worth printing has changed, and the parsing of the engine's stats JSON.
 */
#include "status_line.h"

#include <gtest/gtest.h>

namespace {

// Half the streams, rounded down, count as open. The snapshot holds tx before rx, the reverse of
// the parameters here.
StatsSnapshot sample(uint64_t streams, uint64_t rx, uint64_t tx, uint64_t rtt = 3) {
    return StatsSnapshot{"tcp-striped", "r.test:1", 4, 4, rtt, streams / 2, streams, tx, rx};
}

TEST(StatusLine, ShowsRateStreamsAndWireBytesLabelled) {
    // Over 2 s, rx grows by 2097152 bytes, which is 1.0 MB/s, and tx by 512000, which is 250.0
    // KB/s. Of 7 streams, 7 / 2 = 3 are open.
    auto v = make_status(sample(7, 3 * 1048576, 1048576), sample(5, 1048576, 1048576 - 512000), 2.0);
    EXPECT_EQ(v.line,
              "tcp-striped r.test:1 | carriers 4/4 | rtt 3 ms | rate down 1.0 MB/s up 250.0 KB/s | streams 3 open, 7 since start | "
              "wire down 3.0 MB up 1.0 MB");
    EXPECT_NE(make_status(sample(0, 0, 0), std::nullopt, 1).line.find("| rate - |"), std::string::npos);
    EXPECT_EQ(make_status(std::nullopt, std::nullopt, 1).line, "engine not running");
}

// What a pipe sees: keep-alives and round-trip jitter are no change; streams, rate and
// carriers are. A counter that went back (a new engine) reads as no traffic.
TEST(StatusLine, ChangeKeyIgnoresKeepAlivesAndJitter) {
    auto idle = make_status(sample(2, 1000, 1000), sample(2, 900, 950), 1).change_key;
    EXPECT_EQ(make_status(sample(2, 1200, 1100, 9), sample(2, 1000, 1000), 1).change_key, idle);
    // Both samples have one open stream (3 / 2 and 2 / 2), so it is the total since start that
    // changes the key.
    EXPECT_NE(make_status(sample(3, 1200, 1100), sample(2, 1000, 1000), 1).change_key, idle);
    EXPECT_NE(make_status(sample(2, 900000, 1100), sample(2, 1000, 1000), 1).change_key, idle);
    EXPECT_EQ(make_status(sample(2, 10, 10), sample(2, 90000, 90000), 1).change_key, idle);
    // The first snapshot has no rate yet, but its key must equal that of an idle engine.
    EXPECT_EQ(make_status(sample(2, 1000, 1000), std::nullopt, 1).change_key, idle);
    auto fewer = sample(2, 1000, 1000);
    fewer.warm_carriers = 3;
    EXPECT_NE(make_status(fewer, sample(2, 1000, 1000), 1).change_key, idle);
}

TEST(StatusLine, ParsesStatsAndRejectsOtherText) {
    auto s = parse_stats(R"({"transport":"quic-bbr","active_server":"a:1","target_carriers":1,"warm_carriers":1,)"
                         R"("avg_rtt_ms":12,"total_streams":3,"open_streams":2,"tx_bytes":10,"rx_bytes":20,"blocked_trackers":0})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->transport, "quic-bbr");
    EXPECT_EQ(s->streams_opened, 3u);
    EXPECT_EQ(s->streams_open, 2u);
    EXPECT_EQ(s->rx_bytes, 20u);
    EXPECT_FALSE(parse_stats("{}"));
    EXPECT_FALSE(parse_stats("not json"));
    // Given a transport, fields of the wrong type or below zero read as 0 and do not reject the
    // whole snapshot.
    auto odd = parse_stats(R"({"transport":"tcp-striped","tx_bytes":"many","warm_carriers":-1})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->tx_bytes, 0u);
    EXPECT_EQ(odd->warm_carriers, 0u);
}

}  // namespace
