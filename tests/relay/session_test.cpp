// Sessions: carriers of one client share streams; other tokens and dead sessions do not.
#include <gtest/gtest.h>

#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

// Both sides use one session id and stream id 8 but different tokens, so the echo shows whose
// bytes the relay accepted for the stream.
TEST(RelaySession, SameSessionIdUnderAnotherTokenCannotReachTheStream) {
    RelayHarness relay;
    TestOrigin echo(echo_handler);
    TestSession owner(relay.port(), 1);
    TestCarrier intruder(relay.port(), owner.id(), {std::string(kOtherToken), false});
    owner.carrier(0).send(core::Frame::open(8, "127.0.0.1", echo.port(), true));
    // Same stream, sequence 0 and FIN count as the owner sends below: if the two sessions were
    // joined, these bytes would take the owner's place.
    intruder.send_all({core::Frame::data_raw(8, 0, to_bytes("intruder")), core::Frame::fin(8, 1)});
    // Gives the intruder's frames a head start; if the owner's came first, a leak could go unseen.
    std::this_thread::sleep_for(150ms);
    owner.carrier(0).send_all({core::Frame::data_raw(8, 0, to_bytes("owner")), core::Frame::fin(8, 1)});

    auto down = owner.collect(8);
    EXPECT_TRUE(down.fin);
    EXPECT_EQ(down.data, to_bytes("owner"));
    EXPECT_EQ(relay.server().session_count(), 2u);
}

TEST(RelaySession, StreamSurvivesACarrierReconnectWithinTheGracePeriod) {
    RelayHarness relay;
    TestOrigin echo(echo_handler);
    TestSession session(relay.port(), 1);
    session.carrier(0).send_all({core::Frame::open(1, "127.0.0.1", echo.port(), true),
                                 core::Frame::data_raw(1, 0, to_bytes("before "))});
    // Taking the first echo before the close means that chunk 0 is already down, so only chunk 1
    // and the FIN are left for the new carrier.
    auto first = session.next(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frame.kind, core::kData);
    session.close_carrier(0);
    std::this_thread::sleep_for(100ms);

    size_t again = session.add_carrier();
    // Numbering belongs to the stream, not the carrier: "before " was 0, so "after" is 1 and the
    // FIN counts 2.
    session.carrier(again).send_all({core::Frame::data_raw(1, 1, to_bytes("after")), core::Frame::fin(1, 2)});
    Bytes got;
    bool fin = false;
    while (auto r = session.next(1)) {
        EXPECT_EQ(r->carrier, again);
        if (r->frame.kind == core::kFin) {
            EXPECT_EQ(get_u32(r->frame.payload.data()), 2u);
            fin = true;
            break;
        }
        ASSERT_EQ(r->frame.kind, core::kData);
        // The payload starts with a four-byte sequence number, skipped below when the data is
        // copied. A 1 here shows that the relay's own numbering also went on across the reconnect.
        EXPECT_EQ(get_u32(r->frame.payload.data()), 1u);
        got.insert(got.end(), r->frame.payload.begin() + 4, r->frame.payload.end());
    }
    EXPECT_TRUE(fin);
    EXPECT_EQ(got, to_bytes("after"));
}

TEST(RelaySession, SessionWithoutCarriersEndsItsTargetsAfterTheGracePeriod) {
    RelayHarness::Options opts;
    opts.limits.session_grace = 200ms;
    RelayHarness relay(opts);
    auto rec = std::make_shared<SinkRecord>();
    TestOrigin sink(sink_handler(rec));
    {
        // No FIN is sent, so when this scope drops both carriers, only the end of the session can
        // end the target's connection.
        TestSession session(relay.port(), 2);
        session.carrier(0).send_all({core::Frame::open(1, "127.0.0.1", sink.port(), true),
                                     core::Frame::data_raw(1, 0, to_bytes("x"))});
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(relay.server().session_count(), 1u);
    }
    ASSERT_TRUE(rec->wait_end(3s));
    EXPECT_EQ(rec->data, to_bytes("x"));
    EXPECT_EQ(relay.server().session_count(), 0u);
}

TEST(RelaySession, StreamsOfOneCarrierAreIndependent) {
    RelayHarness relay;
    TestOrigin echo(echo_handler);
    TestSession session(relay.port(), 2);
    std::vector<core::Frame> frames;
    std::map<uint32_t, Bytes> sent;
    for (uint32_t id = 1; id <= 6; ++id) {
        // Lengths run from 21,000 to 26,000 bytes and the pattern is seeded by id, so bytes that
        // stray between streams break the comparison.
        sent[id] = pattern_bytes(20'000 + id * 1'000, id, id % 2 == 0);
        frames.push_back(core::Frame::open(id, "127.0.0.1", echo.port(), true));
    }
    for (uint32_t id = 1; id <= 6; ++id) {
        auto data = data_frames(id, sent[id], 6'000, true);
        for (auto& f : data) frames.push_back(std::move(f));
        // Moving the frames out leaves the vector's size unchanged, so it still gives the FIN its
        // count.
        frames.push_back(core::Frame::fin(id, uint32_t(data.size())));
    }
    // Everything after the OPENs goes to the other carrier, interleaved by stream.
    std::vector<core::Frame> opens(frames.begin(), frames.begin() + 6);
    std::vector<core::Frame> rest(frames.begin() + 6, frames.end());
    session.carrier(0).send_all(opens);
    // Nothing orders two connections, so data may reach the relay before the OPEN of its stream.
    session.carrier(1).send_all(rest);
    for (uint32_t id = 1; id <= 6; ++id) {
        SCOPED_TRACE(id);
        auto down = session.collect(id);
        EXPECT_TRUE(down.fin);
        EXPECT_EQ(down.data, sent[id]);
    }
}

}  // namespace
}  // namespace corvane::relay::testing
