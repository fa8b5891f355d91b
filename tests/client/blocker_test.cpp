/*
 * Checks a host name filter that refuses listed domains with their subdomains and counts its
 * refusals. should_block compares without regard to ASCII case or trailing dots, and a match has
 * to begin at a label boundary; a refusal raises the counter that blocked_count reads. A filter
 * built with false lets names through and leaves the counter at 0. The domain list is also checked
 * for its form, and threads sharing one filter must not lose a count.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/blocker/flight_blocker.h"

namespace corvane::client {
namespace {

TEST(FlightBlocker, DisabledAllowsEverythingAndCountsNothing) {
    FlightBlocker b(false);
    for (std::string_view host : kBlockedDomains) EXPECT_FALSE(b.should_block(host)) << host;
    EXPECT_FALSE(b.should_block("a.b.doubleclick.net"));
    EXPECT_EQ(b.blocked_count(), 0u);
}

TEST(FlightBlocker, Matching) {
    struct Case {
        std::string host;
        bool blocked;
    } cases[] = {
        {"doubleclick.net", true},
        {"DOUBLECLICK.NET..", true},
        {"DoubleClick.Net.", true},
        {"a.b.c.ad.doubleclick.net", true},
        {"stats.g.doubleclick.net.", true},
        {"connect.facebook.net", true},
        {"xp.apple.com", true},
        {"x.xp.apple.com", true},
        // Merely ending with an entry's text is not enough.
        {"notdoubleclick.net", false},
        {"adoubleclick.net", false},
        {"xxp.apple.com", false},
        // Parents of an entry and neighbours are allowed.
        {"facebook.net", false},
        {"apple.com", false},
        {"www.apple.com", false},
        {"doubleclick.net.example.com", false},
        {"doubleclick.networks", false},
        {"doubleclick", false},
        // Degenerate names and addresses.
        {"", false},
        {".", false},
        {"...", false},
        {".doubleclick.net", true},
        {"1.2.3.4", false},
        {"::1", false},
        // Only ASCII letters are folded.
        {"doubleclick.n\xC3\x89t", false},
    };
    for (const Case& c : cases) {
        // A new blocker per case keeps the count to that case alone: 1 after a refusal, 0 after a
        // pass.
        FlightBlocker b(true);
        EXPECT_EQ(b.should_block(c.host), c.blocked) << "[" << c.host << "]";
        EXPECT_EQ(b.blocked_count(), c.blocked ? 1u : 0u) << "[" << c.host << "]";
    }
}

TEST(FlightBlocker, EveryEntryBlocksItselfAndItsSubdomainsOnceEach) {
    FlightBlocker b(true);
    uint64_t want = 0;
    for (std::string_view entry : kBlockedDomains) {
        std::string e(entry);
        EXPECT_TRUE(b.should_block(e)) << e;
        EXPECT_TRUE(b.should_block("deep.sub." + e + ".")) << e;
        // Glued on without a dot, the x changes the label itself: "xdoubleclick.net" is another
        // domain, so it must pass and leave the count alone.
        EXPECT_FALSE(b.should_block("x" + e)) << e;
        want += 2;
        EXPECT_EQ(b.blocked_count(), want) << e;
    }
}

TEST(FlightBlocker, DomainListShape) {
    std::set<std::string_view> seen;
    for (std::string_view entry : kBlockedDomains) {
        EXPECT_FALSE(entry.empty());
        EXPECT_NE(entry.back(), '.') << entry;
        EXPECT_NE(entry.front(), '.') << entry;
        for (char c : entry) EXPECT_FALSE(c >= 'A' && c <= 'Z') << entry;
        EXPECT_TRUE(seen.insert(entry).second) << "duplicate " << entry;
    }
    // The exact size is pinned, so adding or removing a domain means changing this number as well.
    EXPECT_EQ(seen.size(), 46u);
}

TEST(FlightBlocker, ConcurrentCallersCountEveryRefusal) {
    FlightBlocker b(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&b] {
            for (int i = 0; i < 2000; ++i) {
                b.should_block("ads.doubleclick.net");
                b.should_block("example.com");
            }
        });
    for (auto& t : threads) t.join();
    // Four threads with 2000 refusals each make 8000; the example.com calls in between must add
    // nothing.
    EXPECT_EQ(b.blocked_count(), 8000u);
}

}  // namespace
}  // namespace corvane::client
