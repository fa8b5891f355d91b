// The send-rate ceiling on its own, with the figures of a 20 Mbit/s, 600 ms path: when it
// applies, and how long a start-up window's worth of data is held instead of leaving at once.
#include <gtest/gtest.h>

#include "net/quic/send_pacer.h"

namespace corvane::quic {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kPath = 2'450'000;  // bytes per second the library measured on the path
// The library's start-up pacing: 2.89 x 10 datagrams of 1280 bytes per ms, in bytes per ns.
constexpr double kLibraryStartupRate = 2.89 * 12800 / 1e6;
constexpr double kCeiling = kStartupPacingGain * kPath / 1e9;
constexpr uint64_t kRtt = 600 * kMs;
constexpr uint64_t kSmallWindow = 100'000;  // far below what the path carries in a round trip

TEST(SendPacer, CeilingAppliesOnlyAboveBbrsStartupPacingForTheMeasuredRate) {
    struct Case {
        const char* what;
        uint64_t measured;
        double library_rate;
        bool capped;
    };
    const Case cases[] = {
        {"nothing measured yet: the library paces", 0, kLibraryStartupRate, false},
        {"start-up pacing of a 1 ms path on a 20 Mbit/s one", kPath, kLibraryStartupRate, true},
        {"the library out of start-up, probing at 1.25x", kPath, 1.25 * kPath / 1e9, false},
        {"the library in start-up at 2.89x the same rate", kPath, kCeiling, false},
    };
    for (const auto& c : cases) {
        SendPacer p;
        p.observe(c.measured, kSmallWindow, kRtt);
        EXPECT_EQ(p.capped(c.library_rate), c.capped) << c.what;
        EXPECT_DOUBLE_EQ(p.rate(c.library_rate), c.capped ? kCeiling : c.library_rate) << c.what;
    }
}

TEST(SendPacer, YoungConnectionIsNeverHeldBelowItsWindowPerRoundTrip) {
    // Only a few small replies measured (40 kbit/s), but the window has grown to 2 MB: the
    // window leaves within a round trip, not over 2.89 x 40 kbit/s.
    SendPacer p;
    p.observe(5'000, 2'000'000, kRtt);
    ASSERT_TRUE(p.capped(kLibraryStartupRate));
    EXPECT_DOUBLE_EQ(p.rate(kLibraryStartupRate), 2'000'000.0 / kRtt);
    // A later, larger sample raises the ceiling above the window's rate.
    p.observe(kPath, 2'000'000, kRtt);
    EXPECT_DOUBLE_EQ(p.rate(kLibraryStartupRate), kCeiling);
}

TEST(SendPacer, HighestSampleCounts) {
    SendPacer p;
    for (uint64_t r : {kPath / 4, kPath, kPath / 2, uint64_t(0)}) p.observe(r, kSmallWindow, kRtt);
    EXPECT_EQ(p.measured_rate(), kPath);
}

TEST(SendPacer, StartupWindowIsSpreadOverTheCeiling) {
    SendPacer p;
    p.observe(kPath, kSmallWindow, kRtt);
    // At the library's 296 Mbit/s a 4.7 MB window leaves in 127 ms, into a link queue that
    // holds 625 KB; under the ceiling (56.6 Mbit/s) it takes 664 ms, about one round trip.
    constexpr uint64_t kBurst = 261'120;  // 204 datagrams
    const uint64_t t = 1000 * kMs;
    for (int i = 0; i < 18; ++i) p.on_sent(kBurst, t, kLibraryStartupRate);
    EXPECT_NEAR(double(p.hold_until() - t), 18.0 * kBurst / kCeiling, 1000.0);
    EXPECT_GT(p.hold_until() - t, 600 * kMs);

    // After a pause the next burst is held from its own start, not from the old hold.
    uint64_t later = p.hold_until() + 5000 * kMs;
    p.on_sent(kBurst, later, kLibraryStartupRate);
    EXPECT_NEAR(double(p.hold_until() - later), kBurst / kCeiling, 1000.0);

    // Once the library paces below the ceiling nothing is held.
    p.on_sent(kBurst, later, 1.25 * kPath / 1e9);
    EXPECT_EQ(p.hold_until(), 0u);
}

}  // namespace
}  // namespace corvane::quic
