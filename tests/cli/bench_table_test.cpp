/*
 * Checks the text table made from a benchmark's JSON result, and the test for a run in which no
 * fetch succeeded. Both the two-burst form and the single-burst form are covered.
 */
#include "bench_table.h"

#include <gtest/gtest.h>

namespace {

TEST(BenchTable, BothBurstsAsColumns) {
    std::string json =
        R"({"raw_burst_secs":1.25,"corvane_burst_secs":0.5,"raw_failures":0,"corvane_failures":1,"burst_speedup":2.5,)"
        R"("origins":[{"name":"GitHub API","url":"u","raw_secs":0.25,"corvane_secs":0.125,"speedup":2.0},)"
        R"({"name":"PyPI JSON","url":"u","raw_secs":1.0,"corvane_secs":null,"speedup":null}]})";
    // A null time prints as "failed" and a null speed-up as "-". The 0.125 s fetch shows as 0.12,
    // and "of 2" is the number of origins.
    EXPECT_EQ(bench_table(json),
              "page        direct  proxied  speed-up\n"
              "GitHub API  0.25 s  0.12 s   2.0x\n"
              "PyPI JSON   1.00 s  failed   -\n"
              "burst       1.25 s  0.50 s   2.5x\n"
              "failures: direct 0 of 2, proxied 1 of 2\n");
    EXPECT_FALSE(every_fetch_failed(json));
}

TEST(BenchTable, OneBurstAndEveryFetchFailed) {
    std::string json = R"({"mode":"direct","burst_secs":0.02,"failures":2,)"
                       R"("origins":[{"name":"a","url":"u","secs":null},{"name":"b","url":"u","secs":null}]})";
    EXPECT_EQ(bench_table(json), "page   direct\na      failed\nb      failed\nburst  0.02 s\nfailures: 2 of 2\n");
    EXPECT_TRUE(every_fetch_failed(json));
    EXPECT_TRUE(every_fetch_failed(
        R"({"raw_burst_secs":1,"origins":[{"name":"a","raw_secs":null,"corvane_secs":null,"speedup":null}]})"));
    // With no origins there is no fetch that could have failed, so the answer is false, as it is
    // for an error document.
    EXPECT_FALSE(every_fetch_failed(R"({"mode":"direct","origins":[]})"));
    EXPECT_FALSE(every_fetch_failed(R"({"error":"bad"})"));
    EXPECT_EQ(bench_table(R"({"error":"bad"})"), "");
    EXPECT_EQ(bench_table("nonsense"), "");
}

}  // namespace
