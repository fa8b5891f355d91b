// The load meter both ends use to steer frames: recent bytes decay to 35 % per second, and the
// score adds fixed weights for homed streams and queued frames.
#include <gtest/gtest.h>

#include <cmath>

#include "net/load_meter.h"

namespace corvane::net {
namespace {

TEST(LoadMeter, TrafficDecaysTo35PercentPerSecond) {
    auto t0 = LoadMeter::Clock::now();
    LoadMeter m(t0);
    m.record(10'000, t0);
    EXPECT_NEAR(m.decayed(t0), 10'000, 1e-6);
    EXPECT_NEAR(m.decayed(t0 + std::chrono::seconds(1)), 3'500, 1e-6);
    EXPECT_NEAR(m.decayed(t0 + std::chrono::milliseconds(2'500)), 10'000 * std::pow(0.35, 2.5), 1e-6);
    // Recording decays what was there first.
    m.record(1'000, t0 + std::chrono::seconds(1));
    EXPECT_NEAR(m.decayed(t0 + std::chrono::seconds(2)), (3'500 + 1'000) * 0.35, 1e-6);
}

TEST(LoadMeter, DecaysBy035PerSecond) {
    auto t0 = LoadMeter::Clock::now();
    LoadMeter m(t0);
    m.record(1000, t0);
    struct Case {
        std::chrono::steady_clock::duration dt;
        double want;
    } cases[] = {
        {std::chrono::seconds(0), 1000.0},
        {std::chrono::seconds(1), 350.0},
        {std::chrono::seconds(2), 122.5},
        {std::chrono::milliseconds(500), 1000.0 * std::sqrt(0.35)},
        {std::chrono::seconds(60), 1000.0 * std::pow(0.35, 60)},
        {-std::chrono::seconds(1), 1000.0},  // a clock reading before the last record does not grow it
    };
    for (const Case& c : cases)
        EXPECT_NEAR(m.decayed(t0 + c.dt), c.want, 1e-9 * 1000) << std::chrono::duration<double>(c.dt).count() << " s";
}

TEST(LoadMeter, ScoreWeighsStreamsAndQueuedFrames) {
    EXPECT_EQ(load_score(0, 0, 0), 0);
    EXPECT_EQ(load_score(100, 1, 0), 100 + 65'536);
    EXPECT_EQ(load_score(0, 0, 2), 2 * 16'384);
    EXPECT_EQ(load_score(10, 2, 3), 10 + 2 * 65'536 + 3 * 16'384);
}

}  // namespace
}  // namespace corvane::net
