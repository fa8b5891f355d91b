/*
 * Pins the exact JSON text of the statistics, benchmark, burst and error reports, and the
 * arithmetic that turns burst timings into a benchmark report. The JSON tests mostly compare whole
 * documents, so key order, spacing and the spelling of numbers are part of the contract. The
 * builder tests pass make_bench_report a proxied and a direct BurstResult whose times line up by
 * index with kOrigins, then look at failures, rounding and speedups. The last test chains builder
 * and serializer, so a change in either shows there too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "client/bench/burst.h"
#include "client/base/reports.h"

namespace corvane::client {
namespace {

// ---------------------------------------------------------------- statistics JSON

TEST(StatsJson, ExactCompactDocument) {
    // Positional initialisation ties this to the field order of PoolStats. The integers all
    // differ, so two swapped fields change the text.
    PoolStats s{"tcp-striped", "relay.example:443", 4, 3, 150, 12, 1000, 2000, 5, 7};
    EXPECT_EQ(stats_to_json(s),
              "{\"transport\":\"tcp-striped\",\"active_server\":\"relay.example:443\",\"target_carriers\":4,"
              "\"warm_carriers\":3,\"avg_rtt_ms\":150,\"total_streams\":12,\"tx_bytes\":1000,\"rx_bytes\":2000,"
              "\"blocked_trackers\":5,\"open_streams\":7}");
}

TEST(StatsJson, ZeroAndMaxIntegers) {
    PoolStats s;
    // 2^64-1 does not fit a double exactly; printed by way of one it would end in 616 instead of
    // 615. The other fields stay untouched, which also pins the defaults of a fresh PoolStats.
    s.tx_bytes = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(stats_to_json(s),
              "{\"transport\":\"\",\"active_server\":\"\",\"target_carriers\":0,\"warm_carriers\":0,"
              "\"avg_rtt_ms\":0,\"total_streams\":0,\"tx_bytes\":18446744073709551615,\"rx_bytes\":0,"
              "\"blocked_trackers\":0,\"open_streams\":0}");
}

// The explicit length 4 in the control-character case keeps the trailing NUL, which a plain C
// string would lose. Where char is signed, UTF-8 bytes are negative, so a bare "less than 0x20"
// test in the escaper would fail the non-ASCII case.
TEST(StatsJson, StringEscapes) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;  // JSON string body, without the quotes
    } cases[] = {
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"other controls as lower-case \\u", std::string("\x01\x0b\x1f\x00", 4), "\\u0001\\u000b\\u001f\\u0000"},
        {"slash and DEL raw", "/\x7f", "/\x7f"},
        {"non-ASCII raw UTF-8", "Z\xC3\xBCrich \xE2\x9C\x88 \xF0\x9F\x9B\xAB", "Z\xC3\xBCrich \xE2\x9C\x88 \xF0\x9F\x9B\xAB"},
    };
    for (const Case& c : cases) {
        PoolStats s;
        s.active_server = c.in;
        std::string json = stats_to_json(s);
        // The closing quote and comma are part of the search text, so extra characters after the
        // escaped value make it fail.
        std::string want = "\"active_server\":\"" + c.out + "\",";
        EXPECT_NE(json.find(want), std::string::npos) << c.name << ": " << json;
    }
}

// ---------------------------------------------------------------- benchmark JSON

TEST(BenchJson, ExactDocumentWithNumbersAndNulls) {
    // The speedup 0.35 is not 12.04 / 1.0: the serializer must print what is stored and compute
    // nothing. Origin C shows that NaN and both infinities, which JSON cannot express, come out as
    // null just like a missing time.
    BenchReport r;
    r.raw_burst_secs = 12.04;
    r.corvane_burst_secs = 1.0;
    r.raw_failures = 1;
    r.corvane_failures = 2;
    r.burst_speedup = 0.35;
    r.origins = {
        {"A \"q\"", "https://a.test/", 0.123456, 2.0, 0.1},
        {"B", "https://b.test/x", std::nullopt, 0.5, std::nullopt},
        {"C", "https://c.test/", NAN, INFINITY, -INFINITY},
    };
    EXPECT_EQ(bench_to_json(r),
              "{\"raw_burst_secs\":12.04,\"corvane_burst_secs\":1.0,\"raw_failures\":1,\"corvane_failures\":2,"
              "\"burst_speedup\":0.35,\"origins\":["
              "{\"name\":\"A \\\"q\\\"\",\"url\":\"https://a.test/\",\"raw_secs\":0.123456,\"corvane_secs\":2.0,"
              "\"speedup\":0.1},"
              "{\"name\":\"B\",\"url\":\"https://b.test/x\",\"raw_secs\":null,\"corvane_secs\":0.5,\"speedup\":null},"
              "{\"name\":\"C\",\"url\":\"https://c.test/\",\"raw_secs\":null,\"corvane_secs\":null,\"speedup\":null}"
              "]}");
}

TEST(BenchJson, EmptyOriginsAndShortestDoubles) {
    BenchReport r;
    r.raw_burst_secs = 0.1 + 0.2;  // shortest form that reads back: 0.30000000000000004
    r.corvane_burst_secs = 0.0;
    // A field that is not optional can still print null, when it holds NaN.
    r.burst_speedup = NAN;
    EXPECT_EQ(bench_to_json(r),
              "{\"raw_burst_secs\":0.30000000000000004,\"corvane_burst_secs\":0.0,\"raw_failures\":0,"
              "\"corvane_failures\":0,\"burst_speedup\":null,\"origins\":[]}");
}

// Unlike make_bench_report, make_burst_report leaves the wall time unrounded: two decimals would
// turn 0.30000000000000004 into 0.3. The failure count of 1 comes from the single nullopt among
// the times.
TEST(BurstJson, ExactDocumentWithUnroundedWallTime) {
    const std::vector<BenchOrigin> origins = {{"A", "http://a.test/"}, {"B \"b\"", "http://b.test/"},
                                              {"C", "http://c.test/"}};
    BurstResult burst{0.1 + 0.2, {0.125, std::nullopt, 2.0}};
    BurstReport r = make_burst_report("proxied", origins, burst);
    EXPECT_EQ(burst_to_json(r),
              "{\"mode\":\"proxied\",\"burst_secs\":0.30000000000000004,\"failures\":1,\"origins\":["
              "{\"name\":\"A\",\"url\":\"http://a.test/\",\"secs\":0.125},"
              "{\"name\":\"B \\\"b\\\"\",\"url\":\"http://b.test/\",\"secs\":null},"
              "{\"name\":\"C\",\"url\":\"http://c.test/\",\"secs\":2.0}]}");
}

TEST(ErrorJson, MessageIsEscaped) {
    EXPECT_EQ(error_to_json("unknown option \"x\"\n"), "{\"error\":\"unknown option \\\"x\\\"\\n\"}");
}

// 0.125 is exact in binary, so at two decimals it is a true tie: 12.5 goes to 13 and gives 0.13,
// where rounding half to even would give 0.12. Negative ties move away from zero as well, -0.25 to
// -0.3.
TEST(RoundTo, HalvesAwayFromZero) {
    struct Case {
        double v;
        int decimals;
        double want;
    } cases[] = {
        {0.25, 1, 0.3},   {-0.25, 1, -0.3}, {0.125, 2, 0.13},
        {12.044, 2, 12.04}, {3.0, 1, 3.0},  {0.0, 2, 0.0},    {2.5, 0, 3.0},
        {1.0 / 3.0, 1, 0.3}, {2.0 / 3.0, 2, 0.67},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(round_to(c.v, c.decimals), c.want) << c.v << " @" << c.decimals;
}

// ---------------------------------------------------------------- building the benchmark report

const std::vector<BenchOrigin> kOrigins = {
    {"One", "https://one.test/"}, {"Two", "https://two.test/"}, {"Three", "https://three.test/"}};

TEST(MakeBenchReport, AllProxiedFetchesFail) {
    // The wall time comes first, then one optional time per origin in the order of kOrigins;
    // nullopt is a failed fetch.
    BurstResult proxied{2.0, {std::nullopt, std::nullopt, std::nullopt}};
    BurstResult direct{3.0, {0.5, 0.25, 1.5}};
    BenchReport r = make_bench_report(kOrigins, proxied, direct);
    EXPECT_EQ(r.corvane_failures, 3u);
    EXPECT_EQ(r.raw_failures, 0u);
    ASSERT_EQ(r.origins.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.origins[i].name, kOrigins[i].name);
        EXPECT_EQ(r.origins[i].url, kOrigins[i].url);
        // Compares two optionals exactly, so a per-origin time that had been rounded on the way
        // would fail for 0.25.
        EXPECT_EQ(r.origins[i].raw_secs, direct.times[i]);
        EXPECT_FALSE(r.origins[i].corvane_secs);
        EXPECT_FALSE(r.origins[i].speedup);
    }
    EXPECT_DOUBLE_EQ(r.burst_speedup, 1.5);  // still computed from the wall times
    EXPECT_DOUBLE_EQ(r.raw_burst_secs, 3.0);
    EXPECT_DOUBLE_EQ(r.corvane_burst_secs, 2.0);
}

TEST(MakeBenchReport, EverythingFails) {
    // One result serves as both sides, so the ratio is 12.01 / 12.01 = 1.0 although no origin
    // answered.
    BurstResult none{12.01, {std::nullopt, std::nullopt, std::nullopt}};
    BenchReport r = make_bench_report(kOrigins, none, none);
    EXPECT_EQ(r.raw_failures, 3u);
    EXPECT_EQ(r.corvane_failures, 3u);
    EXPECT_DOUBLE_EQ(r.burst_speedup, 1.0);
}

TEST(MakeBenchReport, BurstSpeedupRules) {
    struct Case {
        double direct_wall, proxied_wall, want;
    } cases[] = {
        {3.0, 0.0, 1.0},     // proxied time 0: 1.0
        {3.0, -1.0, 1.0},    // not greater than 0
        {0.25, 1.0, 0.3},    // half rounds away from zero
        {1.0, 3.0, 0.3},
        {10.0, 4.0, 2.5},
        // Ratio of the unrounded times (2.33..), not of the rounded ones (0.01/0.01).
        {0.014, 0.006, 2.3},
        {1.049, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        // The table lists the direct time first while make_bench_report takes the proxied result
        // first. The origin times are all 1.0, so the wall times alone drive the outcome.
        BurstResult p{c.proxied_wall, {1.0, 1.0, 1.0}}, d{c.direct_wall, {1.0, 1.0, 1.0}};
        EXPECT_DOUBLE_EQ(make_bench_report(kOrigins, p, d).burst_speedup, c.want)
            << c.direct_wall << "/" << c.proxied_wall;
    }
}

TEST(MakeBenchReport, PerOriginTimesKeepPrecisionBurstTimesRounded) {
    BurstResult proxied{1.23456, {0.111111, 0.0, 0.25}};
    BurstResult direct{2.375, {0.333333, 0.2, std::nullopt}};
    BenchReport r = make_bench_report(kOrigins, proxied, direct);
    EXPECT_EQ(r.origins[0].raw_secs, 0.333333);
    EXPECT_EQ(r.origins[0].corvane_secs, 0.111111);
    // 0.333333 / 0.111111 is 3.
    EXPECT_DOUBLE_EQ(*r.origins[0].speedup, 3.0);
    // A proxied time of 0.0 is a time (no failure) but gives no speedup.
    EXPECT_EQ(r.origins[1].corvane_secs, 0.0);
    EXPECT_FALSE(r.origins[1].speedup);
    // The direct fetch failed here, so there is no ratio even though the proxied time of 0.25
    // exists.
    EXPECT_FALSE(r.origins[2].raw_secs);
    EXPECT_FALSE(r.origins[2].speedup);
    EXPECT_EQ(r.raw_failures, 1u);
    EXPECT_EQ(r.corvane_failures, 0u);
    EXPECT_DOUBLE_EQ(r.corvane_burst_secs, 1.23);
    EXPECT_DOUBLE_EQ(r.raw_burst_secs, 2.38);  // 237.5 rounds away from zero
}

TEST(MakeBenchReport, JsonOfABuiltReport) {
    BurstResult proxied{0.5, {0.25, std::nullopt, 0.1}};
    BurstResult direct{0.625, {0.0625, 0.3, 0.1}};
    EXPECT_EQ(bench_to_json(make_bench_report(kOrigins, proxied, direct)),
              "{\"raw_burst_secs\":0.63,\"corvane_burst_secs\":0.5,\"raw_failures\":0,\"corvane_failures\":1,"
              "\"burst_speedup\":1.3,\"origins\":["
              "{\"name\":\"One\",\"url\":\"https://one.test/\",\"raw_secs\":0.0625,\"corvane_secs\":0.25,"
              "\"speedup\":0.3},"
              "{\"name\":\"Two\",\"url\":\"https://two.test/\",\"raw_secs\":0.3,\"corvane_secs\":null,\"speedup\":null},"
              "{\"name\":\"Three\",\"url\":\"https://three.test/\",\"raw_secs\":0.1,\"corvane_secs\":0.1,"
              "\"speedup\":1.0}]}");
}

}  // namespace
}  // namespace corvane::client
