// What one client may make the relay hold: each budget is met with a reset or a refusal,
// logged once per interval, and the client next to it is still served.
#include <gtest/gtest.h>

#include "relay/relay_load.h"
#include "core/protocol/stream_limit.h"
#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

core::Frame open_frame(uint32_t id, uint16_t port) { return core::Frame::open(id, "127.0.0.1", port, true); }

// A DATA_DEFLATE frame whose chunk inflates to `inflated` bytes.
core::Frame deflate_frame(uint32_t id, uint32_t seq, size_t inflated) {
    Bytes plain(inflated, 'a');
    Bytes packed;
    if (!core::deflate_level1(ByteView(plain), packed)) throw std::runtime_error("deflate");
    core::Frame f{core::kDataDeflate, id, {}};
    put_u32(f.payload, seq);
    f.payload.insert(f.payload.end(), packed.begin(), packed.end());
    return f;
}

// Twenty thousand empty data frames, all after a seq 0 that never comes.
std::vector<core::Frame> empty_data_frames(uint32_t id) {
    std::vector<core::Frame> out;
    for (uint32_t seq = 1; seq <= 20'000; ++seq) out.push_back(core::Frame::data_raw(id, seq, {}));
    return out;
}

// Echoes a short exchange through a fresh stream of `session`: the client is being served.
bool served(TestSession& session, uint32_t id, uint16_t echo_port) {
    Bytes hello = to_bytes("still served");
    session.carrier(0).send_all({open_frame(id, echo_port), core::Frame::data_raw(id, 0, ByteView(hello)),
                                 core::Frame::fin(id, 1)});
    auto down = session.collect(id);
    return down.fin && down.data == hello;
}

TEST(RelayBudgets, BufferedFramesPastABudgetResetTheirStreamAndStayUnderIt) {
    struct Case {
        const char* name;
        size_t stream_budget;
        size_t session_budget;
        bool open;  // OPEN sent first, or data for a stream never opened
        // The frames of stream `id`; seq 0 never comes, so everything is held out of order.
        std::function<std::vector<core::Frame>(uint32_t id)> frames;
        uint32_t streams;
    };
    const Case cases[] = {
        {"empty data frames cost their overhead", 1u << 20, 64u << 20, true,
         empty_data_frames,
         1},
        {"empty data frames for a stream never opened", 1u << 20, 64u << 20, false,
         empty_data_frames,
         1},
        {"a deflate frame inflating past the largest chunk", 64u << 20, 64u << 20, true,
         [](uint32_t id) { return std::vector<core::Frame>{deflate_frame(id, 1, 200'000)}; }, 1},
        {"streams each under their budget but over the session's", 64u << 20, 1u << 20, true,
         [](uint32_t id) {
             std::vector<core::Frame> out;
             Bytes chunk = pattern_bytes(50'000, id, false);
             for (uint32_t seq = 1; seq <= 6; ++seq) out.push_back(core::Frame::data_raw(id, seq, ByteView(chunk)));
             return out;
         },
         8},
    };
    TestOrigin echo(echo_handler);
    auto rec = std::make_shared<SinkRecord>();
    TestOrigin sink(sink_handler(rec));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness::Options opts;
        opts.limits.max_pending_bytes = c.stream_budget;
        opts.limits.max_session_buffer = c.session_budget;
        opts.limits.stalled_stream_reset = 60s;  // only a budget may reset these streams
        opts.limits.open_wait = 60s;
        RelayHarness relay(opts);
        TestSession session(relay.port(), 1);
        auto load = relay.server().load();
        size_t budget = std::min(c.stream_budget, c.session_budget);

        size_t max_seen = 0;
        for (uint32_t id = 1; id <= c.streams; ++id) {
            std::vector<core::Frame> frames;
            if (c.open) frames.push_back(open_frame(id, sink.port()));
            auto data = c.frames(id);
            frames.insert(frames.end(), data.begin(), data.end());
            session.carrier(0).send_all(frames);
            max_seen = std::max(max_seen, load->memory->used());
        }
        bool any_reset = false;
        for (uint32_t id = 1; id <= c.streams; ++id) {
            auto down = session.collect(id, c.streams == 1 ? 3s : 1s);
            any_reset = any_reset || down.reset;
            max_seen = std::max(max_seen, load->memory->used());
        }
        EXPECT_TRUE(any_reset);
        EXPECT_LE(max_seen, budget);
        EXPECT_TRUE(served(session, 1000, echo.port()));
        EXPECT_TRUE(relay.wait_line("reset a stream"));
    }
}

// Waits until the relay counts `n` carriers joined to their sessions.
bool carriers_joined(RelayHarness& relay, size_t n) {
    for (int i = 0; i < 300; ++i) {
        if (relay.server().load()->carriers.load() == n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RelayBudgets, SessionsPastTheTokensBudgetAndCarriersPastTheSessionsAreRefusedWhileOthersAreServed) {
    RelayHarness::Options opts;
    opts.limits.max_sessions_per_token = 2;
    opts.limits.max_carriers_per_session = 2;
    RelayHarness relay(opts);
    TestOrigin echo(echo_handler);
    TestSession first(relay.port(), 1), second(relay.port(), 1);
    ASSERT_TRUE(served(first, 1, echo.port()));
    ASSERT_TRUE(served(second, 1, echo.port()));
    for (int i = 0; i < 5; ++i) {
        TestCarrier extra(relay.port(), random_session_id());
        extra.flush_hello();
        // No new-session notice: RESET of stream 0 (over a limit, not a refused token), then the close.
        auto refusal = extra.recv(3s, true);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->kind, core::kReset);
        EXPECT_EQ(refusal->stream_id, 0u);
        EXPECT_FALSE(extra.recv(3s, true));
    }
    // A carrier joining a session the token already has is not a new session; past the
    // session's carrier budget it is closed. The second joins before the third starts, so
    // the two hellos do not race for the last place.
    first.add_carrier();
    ASSERT_TRUE(carriers_joined(relay, 3)) << "the second carrier never joined";
    size_t third = first.add_carrier();
    EXPECT_TRUE(first.carrier(third).wait_closed(3s));
    TestSession other(relay.port(), 1, std::string(kOtherToken));
    EXPECT_TRUE(served(other, 1, echo.port()));
    EXPECT_TRUE(served(first, 2, echo.port()));
    EXPECT_EQ(relay.server().load()->refusals.total(Refusal::CarriersPerSession), 1u);

    EXPECT_EQ(relay.server().session_count(), 3u);
    EXPECT_EQ(relay.server().load()->refusals.total(Refusal::SessionsPerToken), 5u);
    size_t lines = 0;
    for (const auto& l : relay.lines()) lines += l.find("sessions per token") != std::string::npos;
    EXPECT_EQ(lines, 1u) << "one line per interval, however many were refused";
}

TEST(RelayBudgets, StreamsPastTheSessionsBudgetAreResetWhileTheSessionGoesOn) {
    TestOrigin held(hold_handler);  // the origins outlive the relay, which closes what they hold
    TestOrigin echo(echo_handler);
    RelayHarness::Options opts;
    opts.limits.max_streams_per_session = 4;
    RelayHarness relay(opts);
    TestSession session(relay.port(), 1);
    // The cap plus the slack for ends still in flight are let in; the two past them are not.
    const uint32_t ceiling = uint32_t(core::relay_stream_ceiling(4));
    for (uint32_t id = 1; id <= ceiling + 2; ++id) session.carrier(0).send(open_frame(id, held.port()));
    EXPECT_TRUE(session.collect(ceiling + 1).reset);
    EXPECT_TRUE(session.collect(ceiling + 2).reset);
    EXPECT_FALSE(session.collect(1, 300ms).reset);
    session.carrier(0).send(core::Frame::reset(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(served(session, ceiling + 3, echo.port()));
    EXPECT_GE(relay.server().load()->refusals.total(Refusal::StreamsPerSession), 2u);
}

TEST(RelayBudgets, DescriptorCeilingResetsNewStreamsAndFreesAsTheyEnd) {
    TestOrigin held(hold_handler);
    TestOrigin echo(echo_handler);
    RelayHarness::Options opts;
    // One carrier and three target connections.
    opts.limits.max_descriptors = RelayServer::kCarrierDescriptors + 3;
    opts.limits.max_token_descriptors = 2 * opts.limits.max_descriptors;  // the whole ceiling is tested here
    RelayHarness relay(opts);
    TestSession session(relay.port(), 1);
    for (uint32_t id = 1; id <= 4; ++id) session.carrier(0).send(open_frame(id, held.port()));
    EXPECT_TRUE(session.collect(4).reset);
    EXPECT_TRUE(relay.wait_line("descriptor ceiling reached"));
    // A second carrier does not fit either; it is closed before its handshake.
    int extra = connect_local(relay.port());
    EXPECT_TRUE(wait_closed(extra, 3s));
    ::close(extra);

    session.carrier(0).send(core::Frame::reset(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(served(session, 5, echo.port()));
}

TEST(RelayBudgets, TokensShareOfDescriptorsResetsItsStreamsWhileOtherTokensAreServed) {
    TestOrigin held(hold_handler);
    TestOrigin echo(echo_handler);
    {
        // Unset, the share is half the ceiling.
        RelayHarness::Options opts;
        opts.limits.max_descriptors = 400;
        RelayHarness relay(opts);
        EXPECT_EQ(relay.server().load()->token_descriptors, 200u);
    }
    RelayHarness::Options opts;
    // Two carriers and three target connections.
    opts.limits.max_token_descriptors = 2 * RelayServer::kCarrierDescriptors + 3;
    RelayHarness relay(opts);
    TestSession first(relay.port(), 1), second(relay.port(), 1);
    for (uint32_t id = 1; id <= 2; ++id) first.carrier(0).send(open_frame(id, held.port()));
    second.carrier(0).send(open_frame(1, held.port()));
    EXPECT_FALSE(first.collect(1, 300ms).reset);
    // The token's sessions hold their share together: a fourth target connection is refused
    // in either session, whatever room the relay has.
    second.carrier(0).send(open_frame(2, held.port()));
    EXPECT_TRUE(second.collect(2).reset);
    first.carrier(0).send(open_frame(3, held.port()));
    EXPECT_TRUE(first.collect(3).reset);
    EXPECT_TRUE(relay.wait_line("reset a stream: its token holds 9 descriptors"));
    // Carriers are part of the share: one more, in a session old or new, is closed.
    size_t extra = first.add_carrier();
    EXPECT_TRUE(first.carrier(extra).wait_closed(3s));
    {
        TestSession third(relay.port(), 1);
        EXPECT_TRUE(third.carrier(0).wait_closed(3s));
    }
    EXPECT_EQ(relay.server().load()->refusals.total(Refusal::TokenDescriptors), 4u);

    TestSession other(relay.port(), 1, std::string(kOtherToken));
    EXPECT_TRUE(served(other, 1, echo.port()));
    // A stream that ends gives its share back.
    first.carrier(0).send(core::Frame::reset(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(served(first, 4, echo.port()));
}

}  // namespace
}  // namespace corvane::relay::testing
