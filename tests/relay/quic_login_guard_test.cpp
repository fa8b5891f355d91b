// The relay's QUIC side against clients that do not log in: closed at the login deadline, and
// no stream but the login one until they do.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "core/protocol/quic_login.h"
#include "quic/test_certs.h"
#include "relay/quic_side.h"

namespace corvane::relay::testing {
namespace {

using namespace std::chrono_literals;

class QuicLoginGuard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new test::TestCertDir;
        ca_ = certs_->make_ca("guard-ca");
        cert_ = certs_->make_server_cert(ca_, "relay.test");
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    void SetUp() override {
        start_relay(std::make_shared<RelayContext>());
        client_thread_ = std::thread([this] { io_.run(); });
    }
    void start_relay(std::shared_ptr<RelayContext> ctx) {
        auto tokens = TokenSet::parse("tok-alpha\n");
        ASSERT_TRUE(tokens.ok());
        relay_.reset();
        relay_ = std::make_unique<QuicRelay>(std::move(ctx), std::make_shared<const TokenSet>(std::move(*tokens)));
        auto bound = relay_->start(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   quic::ServerSettings{cert_.cert, cert_.key}, 1);
        ASSERT_TRUE(bound.ok()) << bound.error().message;
        relay_ep_ = *bound;
    }
    std::shared_ptr<RelayContext> start_relay_with(const RelayLimits& limits) {
        auto ctx = std::make_shared<RelayContext>();
        ctx->limits = limits;
        ctx->load = std::make_shared<RelayLoad>(limits);
        start_relay(ctx);
        return ctx;
    }
    void TearDown() override {
        relay_.reset();
        guard_.reset();
        io_.stop();
        client_thread_.join();
    }

    template <class T>
    T run(asio::awaitable<T> a, std::chrono::seconds limit = 10s) {
        auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("did not finish in time");
        return fut.get();
    }

    Result<std::shared_ptr<quic::Connection>> try_connect(const char* from = nullptr) {
        quic::ClientSettings cs;
        cs.server_name = "relay.test";
        cs.ca_file = ca_.cert;
        if (from) cs.local_address = asio::ip::make_address(from);
        return run(quic::connect(io_.get_executor(), relay_ep_, cs, 5000ms));
    }
    std::shared_ptr<quic::Connection> connect() {
        auto c = try_connect();
        if (!c) throw std::runtime_error(c.error().message);
        return *c;
    }
    // Logs in on a new stream and reads the relay's "OK".
    void log_in(const std::shared_ptr<quic::Connection>& c) {
        auto stream = run(c->open_bidi_stream());
        ASSERT_TRUE(stream.ok());
        core::LoginNonce nonce{};
        ASSERT_TRUE(run((*stream)->write_all(core::build_login(as_bytes("tok-alpha"), nonce))).ok());
        Bytes answer(2);
        auto n = run((*stream)->read_some(answer));
        ASSERT_TRUE(n.ok()) << n.error().message;
        EXPECT_EQ(std::string(answer.begin(), answer.begin() + *n), "OK");
    }

    static inline test::TestCertDir* certs_ = nullptr;
    static inline test::TestCa ca_;
    static inline test::TestServerCert cert_;

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::thread client_thread_;
    std::unique_ptr<QuicRelay> relay_;
    asio::ip::udp::endpoint relay_ep_;
};

TEST_F(QuicLoginGuard, StrangersAreClosedAtTheLoginDeadlineAndCannotOpenStreams) {
    // Silent: handshake, then nothing (the server's keep-alives alone would hold it open).
    auto silent = connect();
    // Half a login on the first stream, then a second stream and bulk on the first.
    auto eager = connect();
    auto first = run(eager->open_bidi_stream());
    ASSERT_TRUE(first.ok());
    core::LoginNonce nonce{};
    Bytes login = core::build_login(as_bytes("tok-alpha"), nonce);
    ASSERT_TRUE(run((*first)->write_all(ByteView(login.data(), 6))).ok());
    auto second = asio::co_spawn(io_, eager->open_bidi_stream(), asio::use_future);
    auto start = std::chrono::steady_clock::now();

    for (auto* c : {&silent, &eager}) {
        run((*c)->wait_closed(), 10s);
        EXPECT_NE((*c)->close_reason().find("login timed out"), std::string::npos) << (*c)->close_reason();
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 3s) << "closed before any reasonable login time";
    ASSERT_EQ(second.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(second.get().ok()) << "a second stream opened before login";

    // A client that logs in gets its streams.
    auto member = connect();
    log_in(member);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(run(member->open_bidi_stream()).ok());
    EXPECT_FALSE(member->closed());
}

TEST_F(QuicLoginGuard, StrangersFromOneAddressCannotHoldMoreThanTheirShareOfConnections) {
    // Without a ceiling on clients not yet logged in, one address could fill the whole
    // connection budget with handshakes alone and lock every member out until the deadline.
    RelayLimits limits;
    limits.max_handshakes_per_address = 2;
    auto ctx = start_relay_with(limits);

    auto a = connect(), b = connect();
    auto third = try_connect();
    EXPECT_FALSE(third.ok()) << "a third stranger from the same address was let in";
    EXPECT_EQ(ctx->load->refusals.total(Refusal::HandshakesPerAddress), 1u);

    // Logging in gives the place back; closing does too.
    log_in(a);
    auto c = connect();
    b->close(0, "bye");
    run(b->wait_closed());
    std::shared_ptr<quic::Connection> d;
    for (int i = 0; i < 50 && !d; ++i) {  // the relay hears of the close a moment later
        if (auto r = try_connect(); r.ok()) d = *r;
        else std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(d) << "a closed stranger's place was not given back";
    EXPECT_FALSE(a->closed());
}

TEST_F(QuicLoginGuard, AnAddressWhoseClientsNeverLogInIsTurnedAwayForAWhile) {
    // Each connection let in costs a TLS handshake; one that ends without a login (a probe,
    // a stranger, a wrong token) is owed by its address, and past the allowance the address is
    // refused before it costs another.
    RelayLimits limits;
    limits.max_failed_handshakes_per_minute = 3;
    auto ctx = start_relay_with(limits);

    // A member's login owes nothing.
    auto member = connect();
    log_in(member);
    for (int i = 0; i < 3; ++i) {
        auto c = connect();
        c->close(0, "probe");
        run(c->wait_closed());
    }
    Result<std::shared_ptr<quic::Connection>> next = make_error(ErrorCategory::Io, "not tried");
    for (int i = 0; i < 50; ++i) {  // the relay hears of the last close a moment later
        next = try_connect();
        if (!next.ok()) break;
        (*next)->close(0, "probe");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(next.ok()) << "an address that failed every handshake was still let in";
    EXPECT_GE(ctx->load->refusals.total(Refusal::FailedHandshakes), 1u);
    EXPECT_LE(ctx->load->refusals.total(Refusal::FailedHandshakes), 2u);

    // Another address is served, and the member already in is untouched.
    auto other = try_connect("127.0.0.2");
    ASSERT_TRUE(other.ok()) << other.error().message;
    log_in(*other);
    EXPECT_FALSE(member->closed());
}

}  // namespace
}  // namespace corvane::relay::testing
