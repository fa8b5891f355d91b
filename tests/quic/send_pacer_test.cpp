// The send-rate ceiling on its own, with the figures of a 20 Mbit/s, 600 ms path: which round
// trips measure the path, which gain applies, when the library's own rate is left alone, and
// how long a start-up window's worth of data is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "net/quic/send_pacer.h"

namespace corvane::quic {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kRtt = 600 * kMs;
constexpr uint64_t kPath = 2'400'000;  // bytes per second the library measures on the path
// The library's start-up pacing: 2.89 x 10 datagrams of 1280 bytes per ms, in bytes per ns.
constexpr double kLibraryStartupRate = 2.89 * 12800 / 1e6;

struct Path {
    SendPacer p;
    uint64_t now = 1000 * kMs;
    Path() { p.tick(now, kRtt, 0); }
    // One round trip of delivery samples at `rate`; `stops` says how each run of the send
    // loop ended (true: out of data).
    void round_trip(uint64_t rate, std::initializer_list<bool> stops = {false}) {
        for (bool out : stops) p.on_send_stop(out);
        for (uint64_t i = 1; i <= 4; ++i) p.tick(now + i * kRtt / 4, kRtt, rate);
        now += kRtt;
    }
};

TEST(SendPacer, OnlyRoundTripsHeldBackThroughoutMeasureThePath) {
    struct Case {
        const char* what;
        std::initializer_list<bool> stops;
        uint64_t measured;
    };
    const Case cases[] = {
        {"held back by the window throughout", {false, false, false}, kPath},
        {"ran out of data once (a short reply)", {false, true, false}, 0},
        {"never held back", {true}, 0},
        {"nothing sent", {}, 0},
    };
    for (const auto& c : cases) {
        Path path;
        path.round_trip(kPath, c.stops);
        EXPECT_EQ(path.p.measured_rate(), c.measured) << c.what;
        EXPECT_EQ(path.p.capped(kLibraryStartupRate), c.measured != 0) << c.what;
    }
}

TEST(SendPacer, RoundTripIsTheMeanOfItsSamplesAndShorterWindowsWait) {
    Path path;
    path.p.on_send_stop(false);
    // A bunched acknowledgement reports twice the path for one sample of four.
    path.p.tick(path.now + kRtt / 4, kRtt, 2 * kPath);
    path.p.tick(path.now + kRtt / 2, kRtt, kPath);
    EXPECT_EQ(path.p.measured_rate(), 0u) << "half a round trip closed the window";
    path.p.tick(path.now + 3 * kRtt / 4, kRtt, kPath);
    path.p.tick(path.now + kRtt, kRtt, kPath);
    EXPECT_EQ(path.p.measured_rate(), 5 * kPath / 4);
}

TEST(SendPacer, StartupGainWhileTheRateGrowsThenTheProbeCycle) {
    Path path;
    // Growing by half each round trip: start-up gain.
    for (uint64_t r : {kPath / 8, kPath / 4, kPath / 2, kPath}) {
        path.round_trip(r);
        EXPECT_DOUBLE_EQ(path.p.gain(), kStartupPacingGain);
    }
    // Two flat round trips are not enough, the third is.
    path.round_trip(kPath);
    path.round_trip(kPath);
    EXPECT_DOUBLE_EQ(path.p.gain(), kStartupPacingGain);
    path.round_trip(kPath);
    std::vector<double> gains;
    for (int i = 0; i < 8; ++i) {
        gains.push_back(path.p.gain());
        path.round_trip(kPath);
    }
    std::sort(gains.begin(), gains.end());
    EXPECT_EQ(gains, (std::vector<double>{0.75, 1, 1, 1, 1, 1, 1, 1.25}));
    EXPECT_EQ(path.p.measured_rate(), kPath);
}

TEST(SendPacer, LibraryRateWithinBbrsGainsIsLeftAlone) {
    Path path;
    path.round_trip(kPath);
    double probe_bw = 1.25 * kPath / 1e9;  // the library paces as BBR does out of start-up
    EXPECT_FALSE(path.p.capped(probe_bw));
    EXPECT_DOUBLE_EQ(path.p.rate(probe_bw), probe_bw);
    path.p.on_sent(1'000'000, path.now, probe_bw);
    EXPECT_EQ(path.p.hold_until(), 0u);
}

TEST(SendPacer, StartupWindowIsSpreadOverTheMeasuredRate) {
    Path path;
    for (int i = 0; i < 4; ++i) path.round_trip(kPath);  // measured, then flat: cruising
    ASSERT_TRUE(path.p.capped(kLibraryStartupRate));
    double ceiling = path.p.gain() * kPath / 1e9;
    EXPECT_DOUBLE_EQ(path.p.rate(kLibraryStartupRate), ceiling);
    EXPECT_LE(path.p.gain(), 1.25);

    // At the library's 296 Mbit/s a 4.7 MB window leaves in 127 ms; under the ceiling it takes
    // at least 4.7 MB / (1.25 x 2.4 MB/s) = 1.57 s.
    constexpr uint64_t kBurst = 261'120;  // 204 datagrams
    uint64_t t = path.now;
    for (int i = 0; i < 18; ++i) path.p.on_sent(kBurst, t, kLibraryStartupRate);
    EXPECT_NEAR(double(path.p.hold_until() - t), 18.0 * kBurst / ceiling, 1000.0);
    EXPECT_GT(path.p.hold_until() - t, 1500 * kMs);

    // After a pause the next burst is held from its own start, not from the old hold.
    uint64_t later = path.p.hold_until() + 5000 * kMs;
    path.p.on_sent(kBurst, later, kLibraryStartupRate);
    EXPECT_NEAR(double(path.p.hold_until() - later), kBurst / ceiling, 1000.0);
}

}  // namespace
}  // namespace corvane::quic
