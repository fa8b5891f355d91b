#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/protocol/reorder_buffer.h"
#include "core/protocol/stall_tracker.h"

namespace corvane::core {
namespace {

Bytes chunk(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<std::string> texts(const std::vector<Bytes>& v) {
    std::vector<std::string> out;
    for (const Bytes& b : v) out.emplace_back(b.begin(), b.end());
    return out;
}

using Strings = std::vector<std::string>;

struct Push {
    uint32_t seq;
    std::string data;
    Strings released;
};

TEST(ReorderBuffer, PushSequences) {
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        uint32_t next_after;
    } cases[] = {
        {"in order", {{0, "a", {"a"}}, {1, "b", {"b"}}, {2, "c", {"c"}}}, 3},
        {"reverse", {{2, "c", {}}, {1, "b", {}}, {0, "a", {"a", "b", "c"}}}, 3},
        {"later copy of a pending seq wins", {{1, "A", {}}, {1, "B", {}}, {0, "z", {"z", "B"}}}, 2},
        {"duplicate of delivered seq dropped", {{0, "a", {"a"}}, {0, "a2", {}}, {1, "b", {"b"}}}, 2},
        {"gap holds later chunks", {{0, "a", {"a"}}, {2, "c", {}}, {3, "d", {}}, {1, "b", {"b", "c", "d"}}}, 4},
        {"drain stops at next gap", {{1, "b", {}}, {3, "d", {}}, {0, "a", {"a", "b"}}, {2, "c", {"c", "d"}}}, 4},
        {"empty chunks count as frames", {{1, "", {}}, {0, "", {"", ""}}}, 2},
    };
    for (const Case& c : cases) {
        ReorderBuffer rb;
        for (size_t i = 0; i < c.pushes.size(); ++i) {
            const Push& p = c.pushes[i];
            EXPECT_EQ(texts(rb.push_data(p.seq, chunk(p.data))), p.released) << c.name << " push #" << i;
        }
        EXPECT_EQ(rb.next_seq(), c.next_after) << c.name;
        EXPECT_EQ(rb.pending_chunks(), 0u) << c.name;
        EXPECT_EQ(rb.pending_bytes(), 0u) << c.name;
    }
}

TEST(ReorderBuffer, PendingBytesFollowReplacement) {
    ReorderBuffer rb;
    rb.push_data(3, chunk("xxxx"));
    rb.push_data(5, chunk("yy"));
    EXPECT_EQ(rb.pending_chunks(), 2u);
    EXPECT_EQ(rb.pending_bytes(), 6u);
    rb.push_data(3, chunk("z"));  // replaces, does not add
    EXPECT_EQ(rb.pending_chunks(), 2u);
    EXPECT_EQ(rb.pending_bytes(), 3u);
}

TEST(ReorderBuffer, Completion) {
    {
        ReorderBuffer rb;  // FIN 0 with nothing received: complete at once
        EXPECT_FALSE(rb.complete());
        rb.set_fin(0);
        EXPECT_TRUE(rb.complete());
    }
    {
        ReorderBuffer rb;
        rb.push_data(0, chunk("a"));
        rb.set_fin(3);
        EXPECT_FALSE(rb.complete());  // next_seq 1
        rb.push_data(2, chunk("c"));
        EXPECT_FALSE(rb.complete());  // 2 is only pending
        rb.push_data(1, chunk("b"));
        EXPECT_EQ(rb.next_seq(), 3u);
        EXPECT_TRUE(rb.complete());
    }
    {
        ReorderBuffer rb;  // FIN arriving after all data completes the stream
        rb.push_data(1, chunk("b"));
        rb.push_data(0, chunk("a"));
        EXPECT_FALSE(rb.complete());
        rb.set_fin(2);
        EXPECT_TRUE(rb.complete());
    }
}

// Only a gap makes a stream wait (and so, left long enough, get reset as stalled): data past
// a missing seq, or an end announced before every seq below it arrived.
TEST(ReorderBuffer, WaitingForGap) {
    struct Case {
        const char* what;
        std::vector<uint32_t> seqs;
        std::optional<uint32_t> fin;
        bool waiting;
    };
    const Case cases[] = {
        {"nothing yet", {}, std::nullopt, false},
        {"in order, open", {0, 1}, std::nullopt, false},
        {"past a gap", {0, 2}, std::nullopt, true},
        {"end before the data", {}, 2u, true},
        {"end with a gap", {0, 2}, 3u, true},
        {"complete", {1, 0}, 2u, false},
        {"empty stream ended", {}, 0u, false},
    };
    for (const Case& c : cases) {
        ReorderBuffer rb;
        for (uint32_t s : c.seqs) rb.push_data(s, chunk("x"));
        if (c.fin) rb.set_fin(*c.fin);
        EXPECT_EQ(rb.waiting_for_gap(), c.waiting) << c.what;
    }
}

TEST(ReorderBuffer, AnyArrivalOrderDeliversEachChunkOnceInOrder) {
    std::mt19937 rng(42);
    for (int round = 0; round < 50; ++round) {
        const uint32_t n = 1 + rng() % 40;
        std::vector<uint32_t> arrival(n);
        std::iota(arrival.begin(), arrival.end(), 0u);
        // Some frames arrive twice (a retransmit over another carrier).
        for (uint32_t k = 0; k < n / 4; ++k) arrival.push_back(rng() % n);
        std::shuffle(arrival.begin(), arrival.end(), rng);

        ReorderBuffer rb;
        rb.set_fin(n);
        Strings delivered;
        for (uint32_t seq : arrival) {
            for (auto& s : texts(rb.push_data(seq, chunk(std::to_string(seq))))) delivered.push_back(s);
        }
        Strings want;
        for (uint32_t i = 0; i < n; ++i) want.push_back(std::to_string(i));
        EXPECT_EQ(delivered, want) << "round " << round;
        EXPECT_TRUE(rb.complete());
        EXPECT_EQ(rb.pending_chunks(), 0u);
    }
}

}  // namespace
}  // namespace corvane::core

namespace corvane::core {
namespace {

// A stream is stalled only after `limit` checks in a row that find it waiting at the same seq.
TEST(StallTracker, ResetsOnlyAfterConsecutiveChecksWithoutProgress) {
    struct Step {
        bool waiting;
        uint32_t next_seq;
        bool stalled;
    };
    const Step steps[] = {
        {false, 0, false},  // idle, nothing missing: never stalled however long
        {false, 0, false}, {false, 0, false}, {false, 0, false},
        {true, 5, false},   // waiting starts at seq 5
        {true, 5, false},
        {true, 6, false},   // progress restarts the count
        {true, 6, false},
        {true, 6, false},
        {true, 6, true},    // third check in a row at seq 6
        {true, 6, true},
    };
    StallTracker t(3);
    int i = 0;
    for (const Step& s : steps) EXPECT_EQ(t.check(s.waiting, s.next_seq), s.stalled) << "step " << i++;
}

}  // namespace
}  // namespace corvane::core
