// Under memory pressure the tokens holding most of the relay's buffers stop growing, and the
// others keep theirs.
#include <gtest/gtest.h>

#include "relay/memory_charge.h"

namespace corvane::relay {
namespace {

constexpr size_t MiB = size_t(1) << 20;

// Each row gives a token's use, the relay's total and the number of active tokens, against a
// budget of 1024 MiB. In the third row the mean is 900 / 100 = 9 MiB, and 100 MiB is far above its
// double, 18. The floor is 1024 / 64 = 16 MiB, so the rows with 15 and 17 MiB sit just on either
// side of it.
TEST(FairShare, Table) {
    struct Case {
        size_t token_used, relay_used, active_tokens;
        bool beyond;
        const char* why;
    };
    const size_t limit = 1024 * MiB;
    const Case cases[] = {
        {300 * MiB, 512 * MiB, 2, false, "half the budget is no pressure"},
        {300 * MiB, 600 * MiB, 2, false, "two heavy users: neither is above twice the mean"},
        {100 * MiB, 900 * MiB, 100, true, "one of a few that hold most of it"},
        {15 * MiB, 900 * MiB, 100, false, "under 1/64 of the budget is never squeezed"},
        {17 * MiB, 900 * MiB, 1000, true, "past the floor and far above the mean"},
        {900 * MiB, 1000 * MiB, 1, false, "a lone token has the whole budget"},
        {10 * MiB, 600 * MiB, 0, false, "no active tokens counted yet"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(beyond_fair_share(c.token_used, c.relay_used, limit, c.active_tokens), c.beyond) << c.why;
}

TEST(FairShare, HeavyTokenIsRefusedWhileALightOneStillGrows) {
    auto relay = std::make_shared<Allowance>(64 * MiB);
    // Set by hand, since nothing in this test registers tokens. With three active and 34 MiB in
    // use, twice the mean is about 22.7 MiB.
    auto active = std::make_shared<std::atomic<size_t>>(3);
    auto heavy_token = std::make_shared<Allowance>(256 * MiB), light_token = std::make_shared<Allowance>(256 * MiB);
    MemoryCharge heavy(std::make_shared<Allowance>(128 * MiB), heavy_token, relay, active);
    MemoryCharge light(std::make_shared<Allowance>(128 * MiB), light_token, relay, active);
    EXPECT_EQ(heavy.settle(30 * MiB), MemoryCharge::kNone);  // under half the relay's budget
    EXPECT_EQ(heavy.settle(34 * MiB), size_t(MemoryCharge::kToken));
    // A refused settle leaves the earlier charge standing, which the final sum of 10 + 4 MiB
    // relies on.
    EXPECT_EQ(heavy.charged(), 30 * MiB);
    EXPECT_EQ(light.settle(4 * MiB), MemoryCharge::kNone) << "past half now, but far under the mean's double";
    EXPECT_EQ(heavy.settle(10 * MiB), MemoryCharge::kNone) << "giving back is always allowed";
    EXPECT_EQ(relay->used(), 14 * MiB);
}

}  // namespace
}  // namespace corvane::relay
