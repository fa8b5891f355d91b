/*
 * Checks the link model in simulated time: each test passes its own timestamps to push and
 * pop_ready, so nothing sleeps and the expected release times are exact. The tests start with
 * serialisation at a fixed rate, then add the queue bound, the fixed delay, random loss and jitter
 * one at a time. Random behaviour is driven by fixed seeds, and the statistical limits leave room
 * for ordinary spread.
 */
#include "linkem/link_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace corvane::linkem;
using namespace std::chrono_literals;

namespace {

// The queue bound of 1 GB is far above what these tests enqueue, so QueueFull does not appear
// unless a test lowers it.
DirectionSettings plain(double rate_bps) {
    DirectionSettings s;
    s.rate_bps = rate_bps;
    s.queue_bytes = 1'000'000'000;
    return s;
}

}  // namespace

// The gap is the time to send one packet, size * 8 / rate: 1500 B at 8 Mbit/s is 12000 bits / 8e6
// = 1500 us, and 40 B at 2 Mbit/s is 160 us.
struct RateCase {
    double rate_bps;
    size_t size;
    Nanos gap;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.size << " B at " << c.rate_bps / 1e6 << " Mbit/s";
}

class SerialiserRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(SerialiserRate, BackToBackPacketsLeaveOneSerialisationTimeApart) {
    auto c = GetParam();
    LinkModel m(plain(c.rate_bps), 1);
    // A start time other than zero shows that release times follow the caller's clock rather than
    // an origin inside the model.
    const Nanos t0 = 5s;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(m.push(c.size, t0).verdict, Verdict::Accepted);
    auto out = m.pop_ready(t0 + 1h);
    ASSERT_EQ(out.size(), 10u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].id, i);
        EXPECT_EQ(out[i].release, t0 + c.gap * int(i + 1)) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialiserRate,
                         ::testing::Values(RateCase{8e6, 1500, 1500us}, RateCase{20e6, 1500, 600us},
                                           RateCase{100e6, 1500, 120us}, RateCase{5e6, 100, 160us},
                                           RateCase{2e6, 40, 160us}));

// The first packet is gone after 1.5 ms and the link then idles until 100 ms. Were idle time saved
// up, the next two could leave at once; instead each still takes its full 1500 us, the third
// queued behind the second.
TEST(LinkModel, IdleLinkEarnsNoBurstCredit) {
    LinkModel m(plain(8e6), 1);
    (void)m.push(1500, 0ms);
    (void)m.push(1500, 100ms);
    (void)m.push(1500, 100ms);
    auto out = m.pop_ready(1h);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].release, 1500us);
    EXPECT_EQ(out[1].release, 100ms + 1500us);
    EXPECT_EQ(out[2].release, 100ms + 3000us);
}

TEST(LinkModel, QueueBoundDropsTheOverflowAndFreesAsPacketsLeave) {
    auto s = plain(8e6);
    s.queue_bytes = 15000;  // ten 1500 B packets, counting the one being sent
    LinkModel m(s, 1);
    int accepted = 0;
    for (int i = 0; i < 25; ++i) accepted += m.push(1500, 0ms).verdict == Verdict::Accepted;
    EXPECT_EQ(accepted, 10);
    EXPECT_EQ(m.counters().queue_dropped, 15u);
    EXPECT_EQ(m.backlog_bytes(0ms), 15000u);

    // Three packets have left the serialiser: room for exactly three more.
    accepted = 0;
    // At 1500 us per packet, 4500 us is when the third one finishes. Seven remain, 10500 of the
    // 15000 bytes, so three of these five pushes fit. The 13 packets popped below are the first
    // ten plus these three.
    for (int i = 0; i < 5; ++i) accepted += m.push(1500, 4500us).verdict == Verdict::Accepted;
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(m.pop_ready(1h).size(), 13u);
    EXPECT_EQ(m.backlog_bytes(1h), 0u);
}

// Without this exception a packet above the bound could never be sent. The 60 B packet is refused
// while the large one occupies the link, and accepted at 1500 us, the very instant it has left.
TEST(LinkModel, EmptyQueueTakesAPacketLargerThanItsBound) {
    auto s = plain(8e6);
    s.queue_bytes = 100;
    LinkModel m(s, 1);
    EXPECT_EQ(m.push(1500, 0ms).verdict, Verdict::Accepted);
    EXPECT_EQ(m.push(60, 0ms).verdict, Verdict::QueueFull);
    EXPECT_EQ(m.push(60, 1500us).verdict, Verdict::Accepted);
}

TEST(LinkModel, DelayIsExactlyOneWayAfterSerialisation) {
    auto s = plain(20e6);
    s.delay = 300ms;
    LinkModel m(s, 1);
    const Nanos t = 7s + 123us;
    auto r = m.push(1500, t);
    ASSERT_EQ(r.verdict, Verdict::Accepted);
    EXPECT_EQ(r.release, t + 600us + 300ms);
    EXPECT_EQ(m.next_release(), r.release);
    // The release time is inclusive: one nanosecond earlier yields nothing, the exact instant
    // yields the packet.
    EXPECT_TRUE(m.pop_ready(r.release - 1ns).empty());
    auto out = m.pop_ready(r.release);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size, 1500u);
    EXPECT_FALSE(m.next_release().has_value());
    EXPECT_EQ(m.counters().packets_out, 1u);
    EXPECT_EQ(m.counters().bytes_out, 1500u);
}

class LossRate : public ::testing::TestWithParam<double> {};

TEST_P(LossRate, LostFractionIsCloseToTheProbabilityAndLostPacketsNeverLeave) {
    const double p = GetParam();
    auto s = plain(1e9);
    s.loss = p;
    s.delay = 10ms;
    LinkModel m(s, 42);
    const int n = 200'000;
    int lost = 0;
    for (int i = 0; i < n; ++i) {
        // Packets come 10 us apart and each takes 8 us at 1 Gbit/s, so the queue never builds up
        // and loss is the only way to lose one.
        auto r = m.push(1000, Nanos(int64_t(i) * 10'000));
        lost += r.verdict == Verdict::Lost;
        ASSERT_NE(r.verdict, Verdict::QueueFull);
    }
    // Standard deviation of a binomial count. For p = 0.02 the mean is 4000 and sigma about 63,
    // which allows roughly 314 either way. At p = 0 sigma vanishes and only the added 1 remains as
    // tolerance.
    double sigma = std::sqrt(n * p * (1 - p));
    EXPECT_NEAR(lost, n * p, 5 * sigma + 1);
    EXPECT_EQ(m.counters().lost, uint64_t(lost));
    EXPECT_EQ(m.pop_ready(1h).size(), size_t(n - lost));
}

INSTANTIATE_TEST_SUITE_P(Probabilities, LossRate, ::testing::Values(0.0, 0.005, 0.01, 0.02, 0.3));

TEST(LinkModel, SameSeedGivesTheSameLossesAndOtherSeedsDoNot) {
    auto s = plain(1e9);
    s.loss = 0.1;
    // Builds a fresh model per call, so the pattern depends on the seed alone and not on earlier
    // draws.
    auto pattern = [&](uint64_t seed) {
        LinkModel m(s, seed);
        std::vector<bool> lost;
        for (int i = 0; i < 2000; ++i) lost.push_back(m.push(100, Nanos(i * 1000)).verdict == Verdict::Lost);
        return lost;
    };
    EXPECT_EQ(pattern(7), pattern(7));
    EXPECT_NE(pattern(7), pattern(8));
}

struct JitterCase {
    const char* name;
    Nanos delay, jitter;
    double rate_bps;
};

void PrintTo(const JitterCase& c, std::ostream* os) { *os << c.name; }

class Jitter : public ::testing::TestWithParam<JitterCase> {};

// Bursts, steady streams and long idle gaps: release times must follow send order,
// stay within delay +- jitter of the serialised departure, and actually vary.
TEST_P(Jitter, NeverReordersAndStaysWithinBounds) {
    auto c = GetParam();
    auto s = plain(c.rate_bps);
    s.delay = c.delay;
    s.jitter = c.jitter;
    LinkModel m(s, 99);
    std::mt19937_64 traffic(5);
    Nanos now{0}, prev_release{0};
    Nanos lo = Nanos::max(), hi = Nanos::min();
    const int n = 100'000;
    for (int i = 0; i < n; ++i) {
        // Of 1000 picks, 3 cause a long idle gap and 497 a step below 2 ms; the rest leave the
        // clock alone, so packets pile up at one instant.
        uint64_t pick = traffic() % 1000;
        if (pick < 3) now += Nanos(int64_t(traffic() % 5'000'000'000ULL));  // idle, up to 5 s
        else if (pick < 500) now += Nanos(int64_t(traffic() % 2'000'000));
        size_t size = 40 + traffic() % 1461;
        // Used as a flag: Nanos::min() marks a link that was still busy. It must be read before
        // the push, which adds to the backlog itself.
        Nanos before = m.backlog_bytes(now) == 0 ? now : Nanos::min();
        auto r = m.push(size, now);
        ASSERT_EQ(r.verdict, Verdict::Accepted);
        ASSERT_GE(r.release, prev_release) << "packet " << i << " overtook its predecessor";
        prev_release = r.release;
        if (before != Nanos::min()) {
            // Idle link: departure is known exactly, so the offset is observable.
            Nanos tx = Nanos(std::llround(double(size) * 8e9 / c.rate_bps));
            Nanos offset = r.release - (now + tx + c.delay);
            lo = std::min(lo, offset);
            hi = std::max(hi, offset);
            // The early side is capped by the delay, since a packet cannot arrive before it was
            // sent. With a 2 ms delay and 10 ms of jitter the offset runs from -2 ms to +10 ms,
            // and the checks after the loop want it below -1 ms and above +5 ms at least once.
            ASSERT_GE(offset, -std::min(c.jitter, c.delay));
            ASSERT_LE(offset, c.jitter);
        }
    }
    // The offset explores most of its range, not a constant.
    EXPECT_LT(lo, -std::min(c.jitter, c.delay) / 2);
    EXPECT_GT(hi, c.jitter / 2);
    auto out = m.pop_ready(Nanos::max());
    ASSERT_EQ(out.size(), size_t(n));
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].id, i);
}

INSTANTIATE_TEST_SUITE_P(Cases, Jitter,
                         ::testing::Values(JitterCase{"leo", 25ms, 10ms, 100e6},
                                           JitterCase{"slow_link", 50ms, 20ms, 2e6},
                                           JitterCase{"jitter_above_delay", 2ms, 10ms, 20e6},
                                           JitterCase{"tiny", 5ms, 1us, 50e6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LinkModel, JitterMeanStaysAtTheConfiguredDelay) {
    auto s = plain(1e9);
    s.delay = 25ms;
    s.jitter = 10ms;
    LinkModel m(s, 3);
    double sum = 0;
    const int n = 20'000;
    for (int i = 0; i < n; ++i) {
        Nanos now = Nanos(int64_t(i) * 10'000'000);  // 10 ms apart, far beyond one segment
        // The sum also includes serialisation, but 100 B at 1 Gbit/s adds only 0.8 us, lost in the
        // 0.5 ms tolerance.
        sum += double((m.push(100, now).release - now).count());
    }
    EXPECT_NEAR(sum / n / 1e6, 25.0, 0.5);
}

TEST(LinkModel, ReorderModeLetsPacketsOvertake) {
    auto s = plain(100e6);
    s.delay = 25ms;
    s.jitter = 10ms;
    s.reorder = true;
    LinkModel m(s, 11);
    // Sending every 200 us against jitter of up to 10 ms either way gives neighbours ample chance
    // to swap. Each packet needs 120 us, so queueing plays no part.
    for (int i = 0; i < 1000; ++i) (void)m.push(1500, Nanos(int64_t(i) * 200'000));
    auto out = m.pop_ready(Nanos::max());
    ASSERT_EQ(out.size(), 1000u);
    int overtaken = 0;
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_LE(out[i - 1].release, out[i].release);  // still handed out in release order
        // Counts neighbours in the output whose ids run backwards, not every overtaken pair.
        overtaken += out[i].id < out[i - 1].id;
    }
    EXPECT_GT(overtaken, 50);
}
