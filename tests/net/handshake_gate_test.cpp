// The handshake gate: ceilings on handshakes at once, and failed handshakes owed per address
// and paid off at a steady rate.
#include <gtest/gtest.h>

#include <string>

#include "net/handshake_gate.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using Verdict = HandshakeGate::Verdict;

struct FakeClock {
    HandshakeGate::Clock::time_point t{};
    std::function<HandshakeGate::Clock::time_point()> fn() {
        return [this] { return t; };
    }
};

asio::ip::address addr(const std::string& text) { return asio::ip::make_address(text); }

std::shared_ptr<HandshakeGate> gate(FakeClock& clock, size_t per_minute, size_t per_address = 64) {
    return std::make_shared<HandshakeGate>(HandshakeGate::Limits{1024, per_address, per_minute}, clock.fn());
}

TEST(HandshakeGate, FailuresAreOwedByTheirAddressAndPaidOffAtTheSetRate) {
    FakeClock clock;
    auto g = gate(clock, 3);
    auto fail_once = [&](const char* from) {
        HandshakeGate::Ticket t;
        ASSERT_EQ(g->enter(addr(from), t), Verdict::Admitted);
        t.release_failed();
    };
    for (int i = 0; i < 3; ++i) fail_once("192.0.2.1");
    HandshakeGate::Ticket t;
    EXPECT_EQ(g->check(addr("192.0.2.1")), Verdict::TooManyFailures);
    EXPECT_EQ(g->enter(addr("192.0.2.1"), t), Verdict::TooManyFailures);
    EXPECT_EQ(g->count(), 0u) << "a refusal was counted as a handshake";
    // The same address seen through an IPv6 socket is the same address.
    EXPECT_EQ(g->check(addr("::ffff:192.0.2.1")), Verdict::TooManyFailures);
    // Others are not touched.
    EXPECT_EQ(g->check(addr("192.0.2.2")), Verdict::Admitted);

    // Three a minute: one is paid off every 20 s.
    clock.t += 19s;
    EXPECT_EQ(g->check(addr("192.0.2.1")), Verdict::TooManyFailures);
    clock.t += 1s;
    EXPECT_EQ(g->check(addr("192.0.2.1")), Verdict::Admitted);
    fail_once("192.0.2.1");
    EXPECT_EQ(g->check(addr("192.0.2.1")), Verdict::TooManyFailures);
    clock.t += 60s;
    EXPECT_EQ(g->check(addr("192.0.2.1")), Verdict::Admitted);
}

TEST(HandshakeGate, HandshakesThatEndWellOweNothing) {
    FakeClock clock;
    auto g = gate(clock, 2);
    for (int i = 0; i < 10; ++i) {
        HandshakeGate::Ticket t;
        ASSERT_EQ(g->enter(addr("192.0.2.1"), t), Verdict::Admitted) << i;
        if (i % 2) t.release();
        // else: dropped, as when its owner goes away
    }
    EXPECT_EQ(g->tracked_addresses(), 0u);
    EXPECT_EQ(g->count(), 0u);
}

TEST(HandshakeGate, CeilingsComeBeforeFailuresAndZeroCountsNoFailures) {
    FakeClock clock;
    auto g = gate(clock, 0, 2);
    HandshakeGate::Ticket a, b, c;
    ASSERT_EQ(g->enter(addr("192.0.2.1"), a), Verdict::Admitted);
    ASSERT_EQ(g->enter(addr("192.0.2.1"), b), Verdict::Admitted);
    EXPECT_EQ(g->enter(addr("192.0.2.1"), c), Verdict::TooManyFromAddress);
    a.release_failed();
    b.release_failed();
    for (int i = 0; i < 100; ++i) {
        HandshakeGate::Ticket t;
        ASSERT_EQ(g->enter(addr("192.0.2.1"), t), Verdict::Admitted);
        t.release_failed();
    }
    EXPECT_EQ(g->tracked_addresses(), 0u);
}

TEST(HandshakeGate, AddressesThatHavePaidOffAreForgotten) {
    // Failures from many addresses must not leave the table growing for ever.
    FakeClock clock;
    auto g = gate(clock, 60);
    for (int i = 0; i < 3000; ++i) {
        HandshakeGate::Ticket t;
        auto a = asio::ip::make_address_v6("2001:db8::" + std::to_string(i));
        ASSERT_EQ(g->enter(a, t), Verdict::Admitted);
        t.release_failed();
    }
    EXPECT_GE(g->tracked_addresses(), 1024u);
    EXPECT_LE(g->tracked_addresses(), 3000u);
    clock.t += 61s;  // one failure at sixty a minute is paid off in a second
    HandshakeGate::Ticket t;
    ASSERT_EQ(g->enter(addr("192.0.2.9"), t), Verdict::Admitted);
    EXPECT_EQ(g->tracked_addresses(), 1u) << "settled addresses were kept";
}

}  // namespace
}  // namespace corvane::net
