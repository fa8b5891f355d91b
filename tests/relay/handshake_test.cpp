// Carrier admission: who gets in, who is turned away, and what the log says about it.
#include <gtest/gtest.h>

#include "relay/handshake.h"
#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

// The token is searched for in the log line because a refusal must be traceable by address and
// reason without giving away the credential.
TEST(RelayHandshake, RefusedHellosCloseTheCarrierAndLogOneLineWithoutTheToken) {
    struct Case {
        const char* name;
        std::string token;
        bool corrupt_mac;
        const char* reason;
    };
    const Case cases[] = {
        {"unknown token with a valid mac", "tok-unknown-secret", false, "unknown token"},
        {"known token with a broken mac", std::string(kToken), true, "bad mac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness relay;
        TestCarrier carrier(relay.port(), random_session_id(), {c.token, c.corrupt_mac});
        // The first send carries the hello with it, so the ping reaches the relay in the same
        // write and must not be answered.
        carrier.send(core::Frame::ping(42));
        EXPECT_TRUE(carrier.wait_closed(3s));
        auto line = relay.wait_line(c.reason);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->rfind("[corvane-relay] refused carrier from 127.0.0.1:", 0), 0u) << *line;
        EXPECT_EQ(line->find(c.token), std::string::npos) << *line;
        // The harness leaves out the start-up line, so one line here means one line for the
        // refusal.
        EXPECT_EQ(relay.lines().size(), 1u);
        EXPECT_EQ(relay.server().session_count(), 0u);
    }
}

TEST(RelayHandshake, GarbageInsteadOfAHelloIsRefused) {
    RelayHarness relay;
    int fd = connect_local(relay.port());
    uint8_t nonce[32];
    ASSERT_TRUE(read_exact(fd, nonce, sizeof nonce, 3s));
    const char junk[] = "GET / HTTP/1.1\r\n\r\n";
    // The terminating NUL is left out, so 18 bytes go out and the socket stays open. The relay has
    // to refuse on what it has read, as the client sends no more and does not hang up.
    write_all(fd, reinterpret_cast<const uint8_t*>(junk), sizeof junk - 1);
    EXPECT_TRUE(wait_closed(fd, 3s));
    EXPECT_TRUE(relay.wait_line("not a client hello"));
    ::close(fd);
}

TEST(RelayHandshake, SilentClientIsDroppedAfterTheTimeLimit) {
    RelayHarness::Options opts;
    // Far below the 3 s the test waits, so a close within that wait comes from this limit.
    opts.limits.handshake_timeout = 200ms;
    RelayHarness relay(opts);
    int fd = connect_local(relay.port());
    uint8_t nonce[32];
    ASSERT_TRUE(read_exact(fd, nonce, sizeof nonce, 3s));
    // The start of a hello and no more. It gives the relay nothing to refuse yet, so the time
    // limit has to end the connection, and the log line checked below tells the two cases apart.
    const uint8_t partial[] = {'C', 'R', 'W', '4', 0};
    write_all(fd, partial, sizeof partial);
    EXPECT_TRUE(wait_closed(fd, 3s));
    EXPECT_TRUE(relay.wait_line("hello timeout"));
    ::close(fd);
}

TEST(RelayHandshake, LatencyProbeThatOnlyReadsTheNonceLeavesNoTrace) {
    RelayHarness relay;
    for (int i = 0; i < 3; ++i) {
        int fd = connect_local(relay.port());
        uint8_t nonce[32];
        ASSERT_TRUE(read_exact(fd, nonce, sizeof nonce, 3s));
        ::close(fd);
    }
    // A real client after the probes proves the relay has handled them.
    TestCarrier carrier(relay.port(), random_session_id());
    carrier.send(core::Frame::ping(7));
    ASSERT_TRUE(carrier.recv());
    // A log line about a probe could still be on its way when the pong arrives; the pause gives it
    // time to show up before the log is checked for being empty.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(relay.lines().empty());
}

TEST(RelayHandshake, NoncesDifferPerConnection) {
    RelayHarness relay;
    // A set drops duplicates, so its size reaches 4 only when all four nonces differ.
    std::set<Bytes> seen;
    for (int i = 0; i < 4; ++i) {
        int fd = connect_local(relay.port());
        Bytes nonce(32);
        ASSERT_TRUE(read_exact(fd, nonce.data(), nonce.size(), 3s));
        seen.insert(nonce);
        ::close(fd);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(RelayHandshake, VerifyRejectsUnknownTokensAndHellosMadeForAnotherNonce) {
    auto tokens = TokenSet::parse("good\n").value();
    core::ServerNonce nonce{};
    nonce.fill(9);
    core::SessionId sid{};
    core::ClientNonce cn{};
    cn.fill(3);
    // Builds the hello against the first nonce and parses its wire form back, so verification gets
    // what a relay would have read. The nonce is captured, so a hello made here does not fit the
    // altered one further down.
    auto hello_for = [&](std::string_view token) {
        auto secret = core::derive_carrier_secret(as_bytes(token));
        Bytes wire = core::build_client_hello(secret, sid, nonce, cn);
        return core::parse_client_hello(ByteView(wire)).hello;
    };
    EXPECT_TRUE(verify_client_hello(hello_for("good"), nonce, tokens));
    EXPECT_EQ(verify_client_hello(hello_for("other"), nonce, tokens).error().message, "unknown token");
    core::ServerNonce other_nonce = nonce;
    // One flipped bit is enough: the token is still known, so the failure has to come from the
    // mac.
    other_nonce[0] ^= 1;  // a hello replayed on another connection
    EXPECT_EQ(verify_client_hello(hello_for("good"), other_nonce, tokens).error().message, "bad mac");
}

TEST(RelayCarrier, PingIsAnsweredWithPongOnTheSameCarrier) {
    RelayHarness relay;
    TestSession session(relay.port(), 2);
    // Eight different bytes, so an echo that is cut short or reordered cannot compare equal.
    const uint64_t stamp = 0x0102030405060708ull;
    session.carrier(1).send(core::Frame::ping(stamp));
    // Pings and pongs belong to stream 0. This takes a frame from either carrier, which is why the
    // carrier index is checked as well.
    auto r = session.next(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->carrier, 1u);
    EXPECT_EQ(r->frame.kind, core::kPong);
    ASSERT_EQ(r->frame.payload.size(), 8u);
    EXPECT_EQ(get_u64(r->frame.payload.data()), stamp);
}

// Only the carrier that starts a session hears that it is new; carriers joining it do not.
TEST(RelayCarrier, FirstCarrierOfASessionIsToldTheSessionIsNew) {
    RelayHarness relay;
    auto id = random_session_id();
    TestCarrier first(relay.port(), id);
    // Sends the hello alone, so what comes back is not an answer to a frame. The second carrier
    // connects only after the notice has been read, which settles which of the two started the
    // session.
    first.flush_hello();
    auto f = first.recv(3s, true);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, core::kNewSession);
    EXPECT_EQ(f->stream_id, 0u);
    // The read before this one passes over WINDOW frames, so a window sent ahead of the notice
    // would be lost there and this read would time out. The order of the two is thus checked too.
    auto w = first.recv_any(3s);  // then the relay's receive window per stream
    ASSERT_TRUE(w);
    EXPECT_EQ(w->kind, core::kWindow);
    EXPECT_EQ(w->stream_id, 0u);
    // With the most significant byte first this is 0x00100000, or 1048576 bytes.
    EXPECT_EQ(w->payload, (Bytes{0x00, 0x10, 0x00, 0x00}));
    TestCarrier second(relay.port(), id);
    second.send(core::Frame::ping(5));
    // Asks to keep session notices, as otherwise one sent to this carrier would be skipped unseen.
    auto g = second.recv(3s, true);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->kind, core::kPong) << "a joining carrier gets no new-session notice";
}

TEST(RelayCarrier, FramesSentTogetherWithTheHelloAreRead) {
    RelayHarness relay;
    TestCarrier carrier(relay.port(), random_session_id());
    // Hello, an unknown frame kind and a ping in a single write.
    carrier.send_all({core::Frame{0x42, 0, to_bytes("ignored")}, core::Frame::ping(99)});
    // The relay must step over the unknown frame by its whole length to find the ping behind it. A
    // reply to the unknown frame would turn up here in place of the pong.
    auto f = carrier.recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, core::kPong);
    EXPECT_EQ(get_u64(f->payload.data()), 99u);
}

}  // namespace
}  // namespace corvane::relay::testing
