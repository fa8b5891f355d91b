// What a stranger can make the QUIC server hold: nothing before Retry, one login's worth of
// stream before admission, a bounded number of connections, rate-limited stateless resets.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <random>

#include "quic/quic_test_fixture.h"

namespace corvane::test {
namespace {

using QuicGuard = QuicFixture;

// A plain UDP socket speaking raw bytes at the server.
class RawUdp {
public:
    explicit RawUdp(const asio::ip::udp::endpoint& to) : to_(to) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~RawUdp() { ::close(fd_); }
    void send(const Bytes& b) { (void)::sendto(fd_, b.data(), b.size(), 0, to_.data(), to_.size()); }
    // Every datagram that arrives within `quiet` of the previous one.
    std::vector<Bytes> drain(std::chrono::milliseconds quiet) {
        std::vector<Bytes> got;
        Bytes buf(2048);
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, int(quiet.count())) > 0) {
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n > 0) got.emplace_back(buf.begin(), buf.begin() + n);
        }
        return got;
    }

private:
    int fd_;
    asio::ip::udp::endpoint to_;
};

Bytes random_bytes(size_t n) {
    static std::mt19937 rng(7);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// A well-formed QUIC v1 Initial header with a random payload, padded to 1200 bytes.
Bytes garbage_initial(const Bytes& token) {
    Bytes p = {0xc0, 0, 0, 0, 1, 8};
    auto dcid = random_bytes(8);
    p.insert(p.end(), dcid.begin(), dcid.end());
    p.push_back(8);
    auto scid = random_bytes(8);
    p.insert(p.end(), scid.begin(), scid.end());
    p.push_back(uint8_t(token.size()));  // one-byte length: tokens here stay under 64 bytes
    p.insert(p.end(), token.begin(), token.end());
    size_t rest = 1200 - p.size() - 2;
    p.push_back(uint8_t(0x40 | (rest >> 8)));
    p.push_back(uint8_t(rest));
    auto body = random_bytes(rest);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

bool is_retry(const Bytes& d) { return !d.empty() && (d[0] & 0xf0) == 0xf0; }
bool is_initial(const Bytes& d) { return !d.empty() && (d[0] & 0xf0) == 0xc0; }

double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Accepts connections and keeps them, admitting none (a relay whose clients never log in).
asio::awaitable<void> hold_connections(std::shared_ptr<quic::Server> server,
                                       std::shared_ptr<std::vector<std::shared_ptr<quic::Connection>>> held,
                                       std::shared_ptr<std::mutex> mu) {
    for (;;) {
        auto c = co_await server->accept();
        if (!c) co_return;
        std::lock_guard lk(*mu);
        held->push_back(*c);
    }
}

TEST_F(QuicGuard, UnadmittedConnectionsCloseAtTheDeadlineAdmittedOnesStay) {
    auto settings = server_settings();
    settings.admit_deadline = 1000ms;
    start_server(false, settings);
    auto member = connect_ok();
    auto member_server_side = accept_admitted();

    // The server accepts the stranger and holds it, as a relay waiting for a login would.
    auto held = std::make_shared<std::vector<std::shared_ptr<quic::Connection>>>();
    auto mu = std::make_shared<std::mutex>();
    asio::co_spawn(io_, hold_connections(server_, held, mu), asio::detached);
    auto stranger = connect_ok();
    run(stranger->wait_closed(), 5s);
    EXPECT_NE(stranger->close_reason().find("application close 1: login timed out"), std::string::npos)
        << stranger->close_reason();

    // Keep-alives keep the admitted one open past the deadline.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(member->closed()) << member->close_reason();
    EXPECT_EQ(server_->connection_count(), 1u);
}

TEST_F(QuicGuard, UnadmittedPeerGetsOneStreamAndALoginsWorthOfBytes) {
    start_server(false);
    auto c = connect_ok();
    auto sc = run(server_->accept());
    ASSERT_TRUE(sc.ok());
    auto login = run(c->open_bidi_stream());
    ASSERT_TRUE(login.ok());

    // A stranger pushing bulk into its first stream is held near the small window.
    constexpr size_t kPushed = 4 << 20;
    auto writer = asio::co_spawn(
        io_,
        [](std::shared_ptr<quic::Stream> s) -> asio::awaitable<Result<Unit>> {
            Bytes piece = pattern(64 << 10, 1);
            for (size_t i = 0; i < kPushed / piece.size(); ++i) {
                auto r = co_await s->write_all(piece);
                if (!r) co_return r;
            }
            co_return Unit{};
        }(*login),
        asio::use_future);
    // A second stream cannot even be opened.
    auto second = asio::co_spawn(io_, c->open_bidi_stream(), asio::use_future);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "a second stream opened before admission";
    // What the server holds for the stranger: one read takes everything buffered.
    auto ss = run((*sc)->accept_bidi_stream());
    ASSERT_TRUE(ss.ok());
    Bytes all(kPushed);
    auto held = run((*ss)->read_some(all));
    ASSERT_TRUE(held.ok()) << held.error().message;
    std::cout << "[ figures  ] unadmitted peer pushing " << kPushed << " bytes: server held " << *held << " bytes\n";
    EXPECT_LE(*held, quic::kUnadmittedWindow);

    // Admitted: the second stream opens and the rest of the bulk flows.
    (*sc)->admit();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(second.get().ok());
    auto reader = asio::co_spawn(io_, read_to_end(*ss), asio::use_future);
    ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(writer.get().ok());
    (*login)->finish();
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    auto got = reader.get();
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*held + got->size(), kPushed);
}

// Initials that never echoed a Retry token, or echo a forged one, are answered statelessly:
// no TLS session, no connection.
TEST_F(QuicGuard, InitialsWithoutAValidRetryTokenCostNoConnection) {
    struct Case {
        const char* name;
        Bytes token;
        bool (*expected_answer)(const Bytes&);
    };
    Bytes forged = random_bytes(60);
    forged[0] = 0xb6;  // looks like one of our Retry tokens
    const Case cases[] = {
        {"no token: answered with Retry", {}, is_retry},
        {"forged token: refused with a close", forged, is_initial},
    };
    start_server();
    constexpr int kPerBatch = 200;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RawUdp raw(server_->local_endpoint());
        for (int i = 0; i < kPerBatch; ++i) raw.send(garbage_initial(tc.token));
        auto answers = raw.drain(300ms);
        size_t matching = std::count_if(answers.begin(), answers.end(), tc.expected_answer);
        EXPECT_GE(matching, size_t(kPerBatch * 9 / 10));
        EXPECT_EQ(matching, answers.size());
        EXPECT_EQ(server_->connection_count(), 0u);
    }

    // What a flood costs the server (printed, not asserted).
    RawUdp raw(server_->local_endpoint());
    constexpr int kFlood = 20000;
    double cpu_before = process_cpu_ms();
    size_t answered = 0;
    for (int sent = 0; sent < kFlood; sent += kPerBatch) {
        for (int i = 0; i < kPerBatch; ++i) raw.send(garbage_initial({}));
        answered += raw.drain(20ms).size();
    }
    double cpu = process_cpu_ms() - cpu_before;
    std::cout << "[ figures  ] " << kFlood << " garbage Initials: " << cpu << " ms process CPU (sender included), "
              << answered << " Retry answers, " << server_->connection_count() << " connections\n";
    EXPECT_EQ(server_->connection_count(), 0u);

    // A real client follows the Retry and connects.
    auto c = connect_ok();
    EXPECT_FALSE(c->closed());
}

TEST_F(QuicGuard, ConnectionCapRefusesNewClientsUntilOneCloses) {
    auto settings = server_settings();
    settings.max_connections = 2;
    start_server(true, settings);
    auto a = connect_ok();
    auto b = connect_ok();
    auto refused = connect(client_settings(), 3000ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().category, ErrorCategory::Io) << refused.error().message;
    EXPECT_NE(refused.error().message.find("0x2"), std::string::npos) << refused.error().message;
    EXPECT_EQ(server_->connection_count(), 2u);

    a->close(0, "done");
    for (int i = 0; i < 50 && server_->connection_count() > 1; ++i) std::this_thread::sleep_for(20ms);
    auto again = connect(client_settings());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_FALSE(b->closed());
}

TEST_F(QuicGuard, StatelessResetsAreRateLimited) {
    auto settings = server_settings();
    settings.stateless_resets_per_second = 20;
    start_server(true, settings);
    RawUdp raw(server_->local_endpoint());
    constexpr int kPackets = 500;
    for (int i = 0; i < kPackets; ++i) {
        Bytes p = random_bytes(120);
        p[0] = uint8_t(0x40 | (p[0] & 0x3f));  // short header, unknown 18-byte destination
        raw.send(p);
    }
    auto resets = raw.drain(300ms);
    EXPECT_GE(resets.size(), 1u);
    EXPECT_LE(resets.size(), 30u);
    for (const auto& r : resets) EXPECT_LT(r.size(), 120u) << "a reset must be smaller than what caused it";
}

}  // namespace
}  // namespace corvane::test
