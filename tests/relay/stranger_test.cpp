// Connections that never become clients: half-sent hellos and half-sent frames are bounded
// in number and in time, and each kind of refusal is logged once per interval with a count.
#include <gtest/gtest.h>

#include "relay/relay_load.h"
#include "core/protocol/stream_limit.h"
#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

// A TCP connection to the relay from `source` (a loopback address); -1 when refused.
int connect_from(const char* source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the relay greets the connection with its nonce (rather than closing it).
bool greeted(int fd) {
    core::ServerNonce nonce;
    return read_exact(fd, nonce.data(), nonce.size(), 2s);
}

TEST(RelayStrangers, HalfSentHellosFromOneAddressAreCappedAndOtherAddressesStillGetIn) {
    RelayHarness::Options opts;
    opts.limits.max_handshakes_per_address = 4;
    RelayHarness relay(opts);
    std::vector<int> half;
    size_t greeted_count = 0;
    for (int i = 0; i < 12; ++i) {
        int fd = connect_from("127.0.0.1", relay.port());
        ASSERT_GE(fd, 0);
        if (greeted(fd)) {
            ++greeted_count;
            uint8_t start[5] = {'C', 'R', 'W', '4', 0};  // a hello's first bytes, and no more
            write_all(fd, start, sizeof start);
        } else {
            EXPECT_TRUE(wait_closed(fd, 1s));
        }
        half.push_back(fd);
    }
    EXPECT_EQ(greeted_count, 4u);
    EXPECT_EQ(relay.server().load()->handshakes->count(), 4u);

    // Another address is served while the first is at its ceiling.
    int other = connect_from("127.0.0.2", relay.port());
    ASSERT_GE(other, 0) << "127.0.0.2 not routable here";
    EXPECT_TRUE(greeted(other));
    ::close(other);

    EXPECT_EQ(relay.server().load()->refusals.total(Refusal::HandshakesPerAddress), 8u);
    size_t lines = 0;
    for (const auto& l : relay.lines()) lines += l.find("too many handshakes") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    for (int fd : half) ::close(fd);
}

TEST(RelayStrangers, AnAddressThatKeepsFailingItsHelloIsTurnedAwayButProbesOweNothing) {
    RelayHarness::Options opts;
    opts.limits.max_failed_handshakes_per_minute = 3;
    RelayHarness relay(opts);
    // Latency probes read the nonce and leave without a word: no failure, however many.
    for (int i = 0; i < 6; ++i) {
        int fd = connect_from("127.0.0.1", relay.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(greeted(fd)) << "probe " << i;
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(wait_closed(fd, 2s));
        ::close(fd);
    }
    // Hellos that fail are owed by their address.
    const std::string junk = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        int fd = connect_from("127.0.0.1", relay.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(greeted(fd)) << "failed hello " << i << " refused too early";
        write_all(fd, reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
        EXPECT_TRUE(wait_closed(fd, 2s));
        ::close(fd);
    }
    int refused = connect_from("127.0.0.1", relay.port());
    ASSERT_GE(refused, 0);
    EXPECT_FALSE(greeted(refused)) << "an address past its failures was greeted";
    ::close(refused);
    EXPECT_EQ(relay.server().load()->refusals.total(Refusal::FailedHandshakes), 1u);

    int other = connect_from("127.0.0.2", relay.port());
    ASSERT_GE(other, 0) << "127.0.0.2 not routable here";
    EXPECT_TRUE(greeted(other));
    ::close(other);
}

// The relay takes a burst from its listen queue several connections per wake-up; each of
// them still meets the handshake budgets, in order.
TEST(RelayStrangers, ConnectionBurstTakenInBatchesMeetsTheBudgetsOneByOne) {
    RelayHarness::Options opts;
    opts.limits.max_handshakes_per_address = 150;
    RelayHarness relay(opts);
    const size_t burst = 3 * RelayServer::kAcceptBatch + 5;
    std::vector<int> fds;
    for (size_t i = 0; i < burst; ++i) {
        int fd = connect_from("127.0.0.3", relay.port());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    size_t greeted_count = 0;
    for (int fd : fds) greeted_count += greeted(fd);
    EXPECT_EQ(greeted_count, 150u);
    EXPECT_EQ(relay.server().load()->handshakes->count(), 150u);
    EXPECT_EQ(relay.server().load()->refusals.total(Refusal::HandshakesPerAddress), burst - 150);
    int other = connect_from("127.0.0.1", relay.port());
    ASSERT_GE(other, 0);
    EXPECT_TRUE(greeted(other));
    ::close(other);
    for (int fd : fds) ::close(fd);
}

TEST(RelayStrangers, HandshakesInTotalAreCapped) {
    RelayHarness::Options opts;
    opts.limits.max_handshakes = 3;
    RelayHarness relay(opts);
    std::vector<int> fds;
    size_t greeted_count = 0;
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        int fd = connect_from(source, relay.port());
        ASSERT_GE(fd, 0);
        greeted_count += greeted(fd);
        fds.push_back(fd);
    }
    EXPECT_EQ(greeted_count, 3u);
    for (int fd : fds) ::close(fd);
    // The slots come back once those handshakes end.
    std::this_thread::sleep_for(200ms);
    TestSession session(relay.port(), 1);
    session.carrier(0).send(core::Frame::ping(1));
    EXPECT_TRUE(session.next(0));
}

TEST(RelayStrangers, CarrierStoppingInsideAFrameIsClosedAfterTheFrameTimeout) {
    RelayHarness::Options opts;
    opts.limits.frame_timeout = 300ms;
    RelayHarness relay(opts);

    // Idle between frames is not stopping inside one.
    TestCarrier idle(relay.port(), random_session_id());
    idle.flush_hello();
    ASSERT_TRUE(idle.recv(3s, true));

    // A header promising 1,000 bytes, then ten of them and silence.
    int fd = connect_local(relay.port());
    core::KeyShare share;
    ASSERT_TRUE(read_exact(fd, share.data(), share.size(), 3s));
    SealedOpening opening = sealed_opening(kToken, random_session_id(), share);
    core::FrameSealer send(opening.keys.c2s);
    Bytes wire = opening.hello;
    send.seal_into(core::Frame{core::kPing, 0, Bytes(1000, 0)}, wire);
    write_all(fd, wire.data(), wire.size() - 990);

    EXPECT_TRUE(wait_closed(fd, 3s));
    ::close(fd);
    EXPECT_TRUE(relay.wait_line("frame read time-out"));
    idle.send(core::Frame::ping(9));
    auto pong = idle.recv(3s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, core::kPong);
}

TEST(RelayLoadReport, CountsWhatTheRelayHoldsAndWhatItRefused) {
    TestOrigin held(hold_handler);
    RelayHarness::Options opts;
    opts.limits.max_streams_per_session = 2;
    RelayHarness relay(opts);
    TestSession session(relay.port(), 2);
    const uint32_t ceiling = uint32_t(core::relay_stream_ceiling(2));
    for (uint32_t id = 1; id <= ceiling + 1; ++id)
        session.carrier(0).send(core::Frame::open(id, "127.0.0.1", held.port(), true));
    ASSERT_TRUE(session.collect(ceiling + 1).reset);
    Bytes early = pattern_bytes(1000, 1, false);
    session.carrier(1).send(core::Frame::data_raw(1, 5, ByteView(early)));  // held out of order
    std::this_thread::sleep_for(200ms);

    std::string report = relay.server().load_report();
    const std::string streams = " streams=" + std::to_string(ceiling) + " ";
    // What the relay holds for the session's two carriers, and a target per stream.
    const std::string descriptors = " descriptors=" + std::to_string(6 + ceiling) + "/";
    for (std::string_view part : {std::string_view("load: sessions=1 "), std::string_view(" carriers=2 "),
                                  std::string_view(streams), std::string_view(" buffered=1096/"),
                                  std::string_view(descriptors), std::string_view(" refused: streams_per_session=1")})
        EXPECT_NE(report.find(part), std::string::npos) << part << " in " << report;
}

}  // namespace
}  // namespace corvane::relay::testing
