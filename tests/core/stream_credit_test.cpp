#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/protocol/frame.h"
#include "core/protocol/stream_credit.h"

namespace corvane::core {
namespace {

TEST(StreamCredit, WindowFrameLayout) {
    Bytes out;
    Frame::window(5, 0x00100000).encode_plain_into(out);
    EXPECT_EQ(out, (Bytes{9, 0, 0, 0, 5, 0, 4, 0x00, 0x10, 0x00, 0x00}));
}

TEST(StreamCredit, SenderStopsAtTheWindowAndResumesOnGrants) {
    SendCredit c;
    // No window announced: a peer that does not know the frame is never waited for.
    EXPECT_TRUE(c.may_send(1u << 30, 0));

    const uint32_t w = 1u << 20;
    c.on_sent(w - 100);
    EXPECT_TRUE(c.may_send(100, w));
    EXPECT_FALSE(c.may_send(101, w));
    c.grant(1);
    EXPECT_TRUE(c.may_send(101, w));
    c.on_sent(101);
    EXPECT_FALSE(c.may_send(1, w));
}

TEST(StreamCredit, TinyAnnouncedWindowsStillPassAFullChunk) {
    SendCredit c;
    EXPECT_TRUE(c.may_send(kMaxDataChunk, 1));
    c.on_sent(kMaxDataChunk);
    EXPECT_FALSE(c.may_send(kMinStreamWindow, 1));
}

TEST(StreamCredit, ReceiverGrantsInQuarterWindowSteps) {
    ReceiveCredit r(1u << 20);
    struct Step {
        uint64_t consumed;
        std::optional<uint32_t> grant;
    };
    const std::vector<Step> steps = {
        {100000, std::nullopt}, {162143, std::nullopt}, {1, 262144}, {5, std::nullopt}, {400000, 400005},
    };
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(r.on_consumed(steps[i].consumed), steps[i].grant) << i;
}

// Whatever the chunk sizes, grants add up to what was consumed once a step is reached, so the
// sender's view never drifts from the reader's.
TEST(StreamCredit, GrantsNeverExceedWhatWasConsumed) {
    ReceiveCredit r(65536);
    uint64_t consumed = 0, granted = 0;
    for (uint64_t n : {1u, 7000u, 16384u, 65531u, 3u, 40000u, 9000u}) {
        consumed += n;
        if (auto g = r.on_consumed(n)) granted += *g;
        EXPECT_LE(granted, consumed);
        EXPECT_LT(consumed - granted, 16384u);
    }
}

}  // namespace
}  // namespace corvane::core
