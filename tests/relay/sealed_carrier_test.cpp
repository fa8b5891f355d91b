// The relay's side of sealed carriers: which hellos it admits, and that bytes altered, replayed,
// spliced or withheld on the way close the carrier without anything reaching a target.
#include <gtest/gtest.h>

#include "relay/handshake.h"
#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

// A PING answered proves the carrier was admitted and its frames are read.
bool answers_ping(TestCarrier& c) {
    c.send(core::Frame::ping(77));
    auto f = c.recv(3s);
    return f && f->kind == core::kPong;
}

TEST(SealedRelay, AdmitsThePreviousHelloOnlyWhenToldTo) {
    struct Case {
        const char* name;
        bool previous_hello;
        bool relay_accepts_previous;
        bool admitted;
    };
    const Case cases[] = {
        {"sealed hello, default relay", false, false, true},
        {"sealed hello, transition relay", false, true, true},
        {"previous hello, default relay", true, false, false},
        {"previous hello, transition relay", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness::Options opts;
        opts.accept_previous_hello = c.relay_accepts_previous;
        RelayHarness relay(opts);
        TestCarrier carrier(relay.port(), random_session_id(), {.previous = c.previous_hello});
        EXPECT_EQ(answers_ping(carrier), c.admitted);
        if (!c.admitted) {
            EXPECT_TRUE(carrier.wait_closed(3s));
            EXPECT_TRUE(relay.wait_refusals(Refusal::Hello, 1));
        }
    }
}

// One flipped bit anywhere in a frame (the header with its length, a payload, a tag) closes
// the carrier; the OPEN it altered never reaches the target, and the session's other carrier
// goes on.
TEST(SealedRelay, AnAlteredFrameClosesItsCarrierAndReachesNoTarget) {
    auto sink = std::make_shared<SinkRecord>();
    TestOrigin origin(sink_handler(sink));
    const core::Frame open = core::Frame::open(1, "127.0.0.1", origin.port(), true);
    const size_t wire_len = core::kSealedHeaderLen + open.payload.size() + core::kAeadTagLen;
    for (size_t at : {size_t(0), size_t(5), size_t(6), size_t(7 + 3), core::kSealedHeaderLen + 2, wire_len - 1}) {
        SCOPED_TRACE("bit flipped at " + std::to_string(at));
        RelayHarness relay;
        TestSession session(relay.port(), 2);
        Bytes wire = session.carrier(0).seal({open});
        ASSERT_EQ(wire.size(), wire_len);
        wire[at] ^= 0x04;
        session.carrier(0).send_raw(wire);
        EXPECT_TRUE(relay.wait_refusals(Refusal::FrameAuth, 1));
        session.carrier(1).send(core::Frame::ping(5));
        auto pong = session.next(0);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->carrier, 1u);
    }
    EXPECT_EQ(origin.accepted(), 0);
}

// Bytes that were good on one carrier are worth nothing anywhere else: a whole recorded
// carrier replayed (the relay's new share makes the hello's mac wrong), or one carrier's
// frames spliced into another of the same session (other keys).
TEST(SealedRelay, ReplayedAndSplicedBytesAreRefused) {
    auto sink = std::make_shared<SinkRecord>();
    TestOrigin origin(sink_handler(sink));
    RelayHarness relay;
    const auto session = random_session_id();
    TestCarrier first(relay.port(), session);
    TestCarrier second(relay.port(), session);
    TestCarrier donor(relay.port(), session);
    ASSERT_TRUE(answers_ping(first));
    ASSERT_TRUE(answers_ping(second));
    ASSERT_TRUE(answers_ping(donor));

    // Spliced: an OPEN sealed for `donor`, in its record order, sent on `second`.
    const Bytes spliced = donor.seal({core::Frame::open(1, "127.0.0.1", origin.port(), true)});
    second.send_raw(spliced);
    EXPECT_TRUE(second.wait_closed(3s));
    EXPECT_TRUE(relay.wait_refusals(Refusal::FrameAuth, 1));

    // Replayed: a carrier recorded from its first byte, sent again on a new connection.
    int fd = connect_local(relay.port());
    core::KeyShare share;
    ASSERT_TRUE(read_exact(fd, share.data(), share.size(), 3s));
    SealedOpening recorded = sealed_opening(kToken, session, share);
    core::FrameSealer sealer(recorded.keys.c2s);
    Bytes wire = recorded.hello;
    sealer.seal_into(core::Frame::open(2, "127.0.0.1", origin.port(), true), wire);
    write_all(fd, wire.data(), wire.size());
    ASSERT_TRUE(corvane::testing::wait_until([&] { return origin.accepted() >= 1; }, 10s));
    ASSERT_EQ(origin.accepted(), 1);
    ::close(fd);
    const int replay = connect_local(relay.port());
    ASSERT_TRUE(read_exact(replay, share.data(), share.size(), 3s));
    write_all(replay, wire.data(), wire.size());
    EXPECT_TRUE(wait_closed(replay, 3s));
    ::close(replay);
    EXPECT_TRUE(relay.wait_refusals(Refusal::Hello, 1));

    // The recording's own OPEN reached the target once; the replay added nothing, and the
    // spliced OPEN none.
    ASSERT_TRUE(answers_ping(first));
    EXPECT_EQ(origin.accepted(), 1);
}

TEST(SealedRelay, SilentCarriersAreClosedAndPingingOnesKept) {
    RelayHarness::Options opts;
    opts.limits.carrier_silence = 400ms;
    RelayHarness relay(opts);
    const auto session = random_session_id();
    TestCarrier silent(relay.port(), session);
    TestCarrier pinging(relay.port(), session);
    silent.flush_hello();
    // The pinging carrier answers all along, until the silent one is refused for its silence,
    // and after.
    bool answered = true;
    EXPECT_TRUE(corvane::testing::wait_until(
        [&] {
            answered = answered && answers_ping(pinging);
            return !answered || relay.server().load()->refusals.total(Refusal::Silent) >= 1;
        },
        10s));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(answers_ping(pinging));
    EXPECT_TRUE(silent.wait_closed(3s));
    EXPECT_EQ(relay.server().load()->refusals.total(Refusal::Silent), 1u);
}

TEST(SealedRelay, VerifyRefusesUnknownTokensAndHellosMadeForAnotherShare) {
    auto tokens = TokenSet::parse("good\n").value();
    core::KeyShare share{};
    share.fill(9);
    const auto session = random_session_id();
    EXPECT_TRUE(verify_sealed_hello(sealed_opening("good", session, core::x25519_public(share)).hello,
                                    core::x25519_public(share), tokens));
    const Bytes other = sealed_opening("other", session, core::x25519_public(share)).hello;
    EXPECT_EQ(verify_sealed_hello(other, core::x25519_public(share), tokens).error().message, "unknown token");
    core::KeyShare replayed_on{};
    replayed_on.fill(10);
    const Bytes good = sealed_opening("good", session, core::x25519_public(share)).hello;
    EXPECT_EQ(verify_sealed_hello(good, core::x25519_public(replayed_on), tokens).error().message, "bad mac");
}

}  // namespace
}  // namespace corvane::relay::testing
