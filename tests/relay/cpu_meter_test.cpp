// The processor share a heartbeat's load includes.
#include <gtest/gtest.h>

#include "relay/cpu_meter.h"

namespace corvane::relay {
namespace {

TEST(CpuMeter, ShareOfTheMachinesCores) {
    struct Case {
        CpuReading before, after;
        unsigned cores;
        double share;
    };
    const Case cases[] = {
        {{10, 100}, {11, 101}, 1, 1.0},   // one core, busy throughout
        {{10, 100}, {11, 102}, 4, 0.125}, // one core-second of eight
        {{10, 100}, {10, 105}, 2, 0.0},   // idle
        {{10, 100}, {30, 101}, 2, 1.0},   // more than the cores (threads counted twice): capped
        {{10, 100}, {11, 100}, 2, 0.0},   // no time passed
        {{10, 100}, {11, 99}, 2, 0.0},    // the clock went back
        {{10, 100}, {11, 101}, 0, 0.0},   // no cores known
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(cpu_share(c.before, c.after, c.cores), c.share)
            << c.before.cpu_seconds << "->" << c.after.cpu_seconds << " over " << c.after.wall_seconds - c.before.wall_seconds;
}

TEST(CpuMeter, SeesThisProcessWorking) {
    CpuMeter meter(1);
    const CpuReading start = read_cpu();
    volatile uint64_t sink = 0;
    while (read_cpu().cpu_seconds - start.cpu_seconds < 0.1)
        for (int i = 0; i < 100000; ++i) sink = sink + uint64_t(i);
    const double busy = meter.sample();
    EXPECT_GT(busy, 0.0);
    EXPECT_LE(busy, 1.0);
}

}  // namespace
}  // namespace corvane::relay
