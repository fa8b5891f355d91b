// Streams through the relay: ordering, early frames, half-close, striping and failures.
#include <gtest/gtest.h>

#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

core::Frame open_frame(uint32_t id, uint16_t port, std::string_view host = "127.0.0.1") {
    return core::Frame::open(id, host, port, true);
}

TEST(RelayStream, EchoRoundTripPutsOutOfOrderClientFramesBackInOrder) {
    RelayHarness relay;
    TestOrigin echo(echo_handler);
    TestSession session(relay.port(), 1);
    Bytes sent = pattern_bytes(50'000, 1, false);
    Bytes text = pattern_bytes(9'000, 2, true);
    sent.insert(sent.end(), text.begin(), text.end());
    auto frames = data_frames(5, sent, 7'000, /*compress=*/true);
    ASSERT_EQ(frames.back().kind, core::kDataDeflate);  // the relay inflates what the client deflates
    std::swap(frames[0], frames[3]);
    std::swap(frames[1], frames[5]);

    session.carrier(0).send(open_frame(5, echo.port()));
    session.carrier(0).send_all(frames);
    session.carrier(0).send(core::Frame::fin(5, uint32_t(frames.size())));

    auto down = session.collect(5);
    EXPECT_TRUE(down.fin);
    EXPECT_FALSE(down.reset);
    EXPECT_EQ(down.data, sent);
    auto line = relay.wait_line("stream done");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[corvane-relay] stream done: in_carriers=1 out_carriers=1 rx=" + std::to_string(sent.size()) +
                         " tx=" + std::to_string(sent.size()));
}

TEST(RelayStream, DataAndFinOnASecondCarrierBeforeTheOpenAreHeld) {
    RelayHarness relay;
    TestOrigin echo(echo_handler);
    TestSession session(relay.port(), 2);
    Bytes sent = pattern_bytes(30'000, 3, false);
    auto frames = data_frames(9, sent, 10'000);
    frames.push_back(core::Frame::fin(9, uint32_t(frames.size())));
    session.carrier(1).send_all(frames);
    std::this_thread::sleep_for(100ms);  // let carrier 2's frames be read first
    session.carrier(0).send(open_frame(9, echo.port()));

    auto down = session.collect(9);
    EXPECT_TRUE(down.fin);
    EXPECT_EQ(down.data, sent);
    auto line = relay.wait_line("stream done");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("in_carriers=1 "), std::string::npos) << *line;
}

TEST(RelayStream, ClientFinAheadOfItsLastDataHalfClosesOnlyAfterAllIsWritten) {
    RelayHarness relay;
    auto rec = std::make_shared<SinkRecord>();
    TestOrigin sink(sink_handler(rec));
    TestSession session(relay.port(), 2);
    Bytes sent = pattern_bytes(24'000, 4, false);
    auto frames = data_frames(3, sent, 8'000);
    session.carrier(0).send_all({open_frame(3, sink.port()), frames[0], core::Frame::fin(3, 3)});
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(rec->m);
        EXPECT_FALSE(rec->ended) << "target was closed before frames 1 and 2 arrived";
    }
    session.carrier(1).send(frames[2]);
    std::this_thread::sleep_for(50ms);
    session.carrier(0).send(frames[1]);

    ASSERT_TRUE(rec->wait_end(3s));
    std::lock_guard lock(rec->m);
    EXPECT_TRUE(rec->eof);
    EXPECT_EQ(rec->data, sent);
}

TEST(RelayStream, UnstripedReplyStaysOnTheOpensCarrier) {
    RelayHarness relay;
    const Bytes reply = pattern_bytes(1 << 20, 8, false);
    TestOrigin source(source_handler(reply));
    TestSession session(relay.port(), 3);
    session.carrier(1).send(core::Frame::open(12, "127.0.0.1", source.port(), false));
    session.carrier(1).send(core::Frame::fin(12, 0));

    auto down = session.collect(12, 10s);
    ASSERT_TRUE(down.fin);
    EXPECT_EQ(down.data, reply);
    EXPECT_EQ(down.data_carriers, (std::set<size_t>{1}));
}

TEST(RelayStream, LargeTargetReplyIsSpreadOverTheSessionsCarriers) {
    RelayHarness relay;
    // Text, then incompressible bytes long enough for the stream to stop trying, then text again.
    const Bytes head = pattern_bytes(1 << 20, 5, true);
    const Bytes noise = pattern_bytes(3 << 20, 6, false);
    const Bytes tail = pattern_bytes(256 << 10, 7, true);
    Bytes reply = head;
    reply.insert(reply.end(), noise.begin(), noise.end());
    reply.insert(reply.end(), tail.begin(), tail.end());
    TestOrigin source(source_handler(reply));
    TestSession session(relay.port(), 3);
    session.carrier(1).send(open_frame(11, source.port()));
    session.carrier(1).send(core::Frame::fin(11, 0));

    auto down = session.collect(11, 10s);
    ASSERT_TRUE(down.fin);
    EXPECT_EQ(down.data, reply);
    EXPECT_GE(down.data_carriers.size(), 2u);
    EXPECT_EQ(down.fin_count, down.frames.size());

    size_t offset = 0, deflated_in_head = 0, deflated_in_tail = 0;
    for (const auto& [seq, frame] : down.frames) {
        auto [kind, len] = frame;
        EXPECT_LE(len, 16'000u) << "seq " << seq;
        if (kind == core::kDataDeflate && offset < head.size()) ++deflated_in_head;
        if (kind == core::kDataDeflate && offset >= head.size() + noise.size()) ++deflated_in_tail;
        offset += len;
    }
    EXPECT_GT(deflated_in_head, 0u);
    EXPECT_EQ(deflated_in_tail, 0u) << "a stream that kept failing to shrink stops trying";

    auto line = relay.wait_line("stream done");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find("out_carriers=1 "), std::string::npos) << *line;
}

TEST(RelayStream, TargetsInsideTheRelaysNetworkAreRefusedUnlessAllowed) {
    TestOrigin echo(echo_handler);
    {
        RelayHarness::Options opts;
        opts.allow_private = false;
        RelayHarness relay(opts);
        TestSession session(relay.port(), 1);
        // An address is taken as it is; a short form such as 127.1 goes through the resolver.
        const char* hosts[] = {"127.0.0.1", "localhost", "127.1", "::ffff:127.0.0.1", "[::ffff:7f00:1]", "0.0.0.0"};
        uint32_t id = 1;
        for (const char* host : hosts) {
            SCOPED_TRACE(host);
            session.carrier(0).send(open_frame(id, echo.port(), host));
            auto down = session.collect(id, 3s);
            EXPECT_TRUE(down.reset);
            ++id;
        }
        EXPECT_EQ(echo.accepted(), 0);
    }
    RelayHarness relay;  // allow_private is on by default in tests
    TestSession session(relay.port(), 1);
    session.carrier(0).send_all({open_frame(1, echo.port()), core::Frame::data_raw(1, 0, to_bytes("hi")),
                                 core::Frame::fin(1, 1)});
    auto down = session.collect(1);
    EXPECT_TRUE(down.fin);
    EXPECT_EQ(down.data, to_bytes("hi"));
}

TEST(RelayStream, UnreachableTargetIsReset) {
    RelayHarness relay;
    TestSession session(relay.port(), 1);
    const std::string hosts[] = {"127.0.0.1", "name.invalid", ""};
    uint32_t id = 21;
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        session.carrier(0).send(open_frame(id, closed_port(), host));
        auto down = session.collect(id);
        EXPECT_TRUE(down.reset);
        ++id;
    }
}

TEST(RelayStream, TooMuchOutOfOrderDataResetsTheStream) {
    RelayHarness::Options opts;
    opts.limits.max_pending_bytes = 64 * 1024;
    RelayHarness relay(opts);
    auto rec = std::make_shared<SinkRecord>();
    TestOrigin sink(sink_handler(rec));
    TestSession session(relay.port(), 1);
    Bytes chunk = pattern_bytes(16'000, 7, false);
    std::vector<core::Frame> frames{open_frame(4, sink.port())};
    for (uint32_t seq = 1; seq <= 5; ++seq) frames.push_back(core::Frame::data_raw(4, seq, ByteView(chunk)));
    session.carrier(0).send_all(frames);

    auto down = session.collect(4);
    EXPECT_TRUE(down.reset);
    ASSERT_TRUE(rec->wait_end(3s));
    std::lock_guard lock(rec->m);
    EXPECT_TRUE(rec->data.empty());
}

TEST(RelayStream, ClientResetClosesTheTargetConnection) {
    RelayHarness relay;
    auto rec = std::make_shared<SinkRecord>();
    TestOrigin sink(sink_handler(rec));
    TestSession session(relay.port(), 1);
    session.carrier(0).send_all({open_frame(6, sink.port()), core::Frame::data_raw(6, 0, to_bytes("abc"))});
    std::this_thread::sleep_for(100ms);
    session.carrier(0).send(core::Frame::reset(6));
    ASSERT_TRUE(rec->wait_end(3s));
    std::lock_guard lock(rec->m);
    EXPECT_EQ(rec->data, to_bytes("abc"));
    EXPECT_FALSE(session.next(6, 100ms)) << "no RESET is echoed back to the client";
}

TEST(RelayStream, SlowTargetPushesBackInsteadOfDroppingOrBuffering) {
    RelayHarness::Options opts;
    opts.limits.max_target_queue_bytes = 256 * 1024;
    RelayHarness relay(opts);
    std::atomic<bool> release{false};
    auto rec = std::make_shared<SinkRecord>();
    auto sink = sink_handler(rec);
    TestOrigin origin([&](int fd) {
        int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        while (!release) std::this_thread::sleep_for(5ms);
        sink(fd);
    });
    TestSession session(relay.port(), 2);
    const Bytes sent = pattern_bytes(24 << 20, 8, false);
    auto frames = data_frames(2, sent, 16'000);
    frames.push_back(core::Frame::fin(2, uint32_t(frames.size())));
    session.carrier(0).send(open_frame(2, origin.port()));
    std::atomic<size_t> frames_written{0};
    std::thread writer([&] {
        for (const auto& f : frames) {
            session.carrier(0).send(f);
            ++frames_written;
        }
    });
    std::this_thread::sleep_for(500ms);
    size_t stalled_at = frames_written;
    EXPECT_LT(stalled_at, frames.size()) << "the relay kept reading although the target read nothing";
    // Only the carrier feeding the slow target waits; the session's other carrier still works.
    session.carrier(1).send(core::Frame::ping(5));
    auto pong = session.next(0, 2s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->carrier, 1u);
    release = true;
    writer.join();
    ASSERT_TRUE(rec->wait_end(10s));
    std::lock_guard lock(rec->m);
    EXPECT_TRUE(rec->eof);
    EXPECT_TRUE(rec->data == sent);
}

}  // namespace
}  // namespace corvane::relay::testing

namespace corvane::relay::testing {
namespace {

// A client frame lost with its carrier leaves a gap the stream can never fill; the relay
// resets the stream (to the client and the target) instead of holding it for ever.
TEST(RelayStream, StreamWaitingForALostFrameIsResetAfterTheLimit) {
    TestOrigin echo(echo_handler);  // outlives the relay, which closes its connections
    RelayHarness::Options opts;
    opts.limits.stalled_stream_reset = 400ms;
    RelayHarness relay(opts);
    TestSession session(relay.port(), 1);
    session.carrier(0).send(core::Frame::open(3, "127.0.0.1", echo.port(), true));
    // seq 0 never arrives; seq 1 waits behind it.
    session.carrier(0).send(core::Frame::data_raw(3, 1, as_bytes("late")));
    auto down = session.collect(3, 5s);
    EXPECT_TRUE(down.reset);
    EXPECT_FALSE(down.fin);
    // An idle stream with nothing missing is left alone.
    session.carrier(0).send(core::Frame::open(5, "127.0.0.1", echo.port(), true));
    EXPECT_FALSE(session.next(5, 1500ms));
}

}  // namespace
}  // namespace corvane::relay::testing
