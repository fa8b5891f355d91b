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
        auto tokens = TokenSet::parse("tok-alpha\n");
        ASSERT_TRUE(tokens.ok());
        relay_ = std::make_unique<QuicRelay>(std::make_shared<RelayContext>(),
                                             std::make_shared<const TokenSet>(std::move(*tokens)));
        auto bound = relay_->start(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                   quic::ServerSettings{cert_.cert, cert_.key}, 1);
        ASSERT_TRUE(bound.ok()) << bound.error().message;
        relay_ep_ = *bound;
        client_thread_ = std::thread([this] { io_.run(); });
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

    std::shared_ptr<quic::Connection> connect() {
        quic::ClientSettings cs;
        cs.server_name = "relay.test";
        cs.ca_file = ca_.cert;
        auto c = run(quic::connect(io_.get_executor(), relay_ep_, cs, 5000ms));
        if (!c) throw std::runtime_error(c.error().message);
        return *c;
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
    auto stream = run(member->open_bidi_stream());
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(run((*stream)->write_all(login)).ok());
    Bytes answer(2);
    auto n = run((*stream)->read_some(answer));
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(std::string(answer.begin(), answer.begin() + *n), "OK");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(run(member->open_bidi_stream()).ok());
    EXPECT_FALSE(member->closed());
}

}  // namespace
}  // namespace corvane::relay::testing
