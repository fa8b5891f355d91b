// QUIC transport over real loopback UDP: handshake, verification, echo, FIN and close.
#include <atomic>
#include <string>

#include "quic/quic_test_fixture.h"

namespace corvane::test {
namespace {

using QuicTransport = QuicFixture;

// Runs a QUIC client and server against each other over loopback and checks what each end sees of
// data, FIN and close. The test thread blocks in run() or on futures while io_ carries the
// coroutines. Operations that must overlap, such as a write with its echo or a read left pending
// across a close, are spawned with use_future, and the others go through run() one after another.
// Tests that call start_server(false) accept connections themselves; the server must be started
// before the client connects.
struct EchoCase {
    const char* name;
    int streams;
    size_t bytes_per_stream;
};

// Stream and data are taken by value, so both live in the coroutine frame after the caller's loop
// has moved on. The FIN is sent even when the write fails, and the caller still gets the write's
// own result.
asio::awaitable<Result<Unit>> write_and_finish(std::shared_ptr<quic::Stream> s, Bytes data) {
    auto r = co_await s->write_all(data);
    s->finish();
    co_return r;
}

TEST_F(QuicTransport, EchoesAndFinishesStreams) {
    // The sizes come to 6,291,579 and 307,207 bytes, neither a whole number of KiB. With 0 bytes
    // the writer has nothing to send, so only the FIN can end the echo.
    const EchoCase cases[] = {
        {"empty stream: FIN alone both ways", 1, 0},
        {"one stream, several MB", 1, 6 * 1024 * 1024 + 123},
        {"20 concurrent streams", 20, 300 * 1024 + 7},
    };
    start_server();
    auto c = connect_ok();
    EXPECT_FALSE(c->closed());
    EXPECT_EQ(c->close_reason(), "");
    EXPECT_GT(c->smoothed_rtt().count(), 0);
    EXPECT_EQ(c->remote(), server_->local_endpoint());
    // Each stream writes its pattern and finishes while reading the echo; the echo ends only
    // after the server saw our FIN, and our read ends (0) only after the server's FIN.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<std::future<Result<Unit>>> writers;
        std::vector<std::future<Result<Bytes>>> readers;
        // All streams are opened and started before any result is awaited, so the 20 transfers
        // overlap on one connection.
        for (int i = 0; i < tc.streams; ++i) {
            auto s = run(c->open_bidi_stream());
            ASSERT_TRUE(s.ok()) << s.error().message;
            // Writer and reader have to run side by side: a writer left to finish first could
            // stall on flow control once the unread echo backs up. The stream index goes into the
            // pattern, so bytes delivered to the wrong stream fail the comparison below.
            writers.push_back(asio::co_spawn(io_, write_and_finish(*s, pattern(tc.bytes_per_stream, uint8_t(i))),
                                             asio::use_future));
            readers.push_back(asio::co_spawn(io_, read_to_end(*s), asio::use_future));
        }
        for (int i = 0; i < tc.streams; ++i) {
            // get() on a future that never becomes ready would hang the test, so readiness is
            // asserted first, here and in the tests below.
            ASSERT_EQ(readers[i].wait_for(30s), std::future_status::ready);
            auto got = readers[i].get();
            ASSERT_TRUE(got.ok()) << got.error().message;
            // No time limit is needed here: the echo has ended, which takes the FIN that this
            // writer sends after its write.
            auto wrote = writers[i].get();
            EXPECT_TRUE(wrote.ok());
            EXPECT_EQ(got->size(), tc.bytes_per_stream);
            EXPECT_TRUE(*got == pattern(tc.bytes_per_stream, uint8_t(i))) << "stream " << i << " echoed other bytes";
        }
    }
    // Loopback round trips are far below the 500 ms initial estimate once measured.
    EXPECT_LT(c->smoothed_rtt(), 100ms);
}

TEST_F(QuicTransport, FinReachesThePeerInBothDirections) {
    start_server(false);
    auto srv = server_;
    // The server is passed as an argument and not captured: captures live in the lambda object,
    // which is gone after this statement, while parameters are kept in the coroutine frame.
    auto server_task = asio::co_spawn(
        io_,
        [](std::shared_ptr<quic::Server> srv) -> asio::awaitable<Result<Bytes>> {
            auto conn = co_await srv->accept();
            if (!conn) co_return conn.error();
            auto s = co_await (*conn)->accept_bidi_stream();
            if (!s) co_return s.error();
            auto got = co_await read_to_end(*s);
            if (!got) co_return got;
            // A second read past the end has to give 0 again, neither waiting nor failing.
            Bytes one(1);
            auto again = co_await (*s)->read_some(one);
            if (!again || *again != 0) co_return make_error(ErrorCategory::Protocol, "read after FIN did not return 0");
            // The client's direction is already finished at this point, so the reply shows that
            // one FIN leaves the other direction open.
            auto w = co_await (*s)->write_all(as_bytes("bye"));
            if (!w) co_return w.error();
            (*s)->finish();
            // Holds this side's reference to the connection until the client closes; returning now
            // would drop it while the reply may still be on its way.
            co_await (*conn)->wait_closed();
            co_return got;
        }(srv),
        asio::use_future);
    auto c = connect_ok();
    auto reply = run([](std::shared_ptr<quic::Connection> c) -> asio::awaitable<Result<Bytes>> {
        auto s = co_await c->open_bidi_stream();
        if (!s) co_return s.error();
        auto w = co_await (*s)->write_all(as_bytes("hello"));
        if (!w) co_return w.error();
        (*s)->finish();
        co_return co_await read_to_end(*s);
    }(c));
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(std::string(reply->begin(), reply->end()), "bye");
    // Only this close lets wait_closed() in the server coroutine return, so its future is waited
    // for afterwards.
    c->close(0, "done");
    ASSERT_EQ(server_task.wait_for(10s), std::future_status::ready);
    auto got = server_task.get();
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(std::string(got->begin(), got->end()), "hello");
}

// use_other_ca is read only when ca_file is true. expected_text is the part of the error message
// that tells one cause from another.
struct TrustCase {
    const char* name;
    std::string server_name;
    bool use_other_ca;
    bool ca_file;
    const char* expected_text;
};

TEST_F(QuicTransport, HandshakeRefusesUntrustedOrMisnamedCertificates) {
    // In the last case the client has the right authority, so the name is the only thing wrong.
    const TrustCase cases[] = {
        {"CA file of another authority", "relay.test", true, true, "issuer is unknown"},
        {"system store only", "relay.test", false, false, "issuer is unknown"},
        {"wrong server name", "other.test", false, true, "does not match"},
    };
    start_server();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto cs = client_settings(tc.server_name);
        cs.ca_file = tc.ca_file ? (tc.use_other_ca ? other_ca_.cert : ca_.cert) : "";
        auto c = connect(cs);
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().category, ErrorCategory::Io);
        EXPECT_NE(c.error().message.find("certificate verification failed"), std::string::npos) << c.error().message;
        EXPECT_NE(c.error().message.find(tc.expected_text), std::string::npos) << c.error().message;
    }
    // The refused attempts leave the server able to serve a trusting client.
    auto ok = connect(client_settings());
    EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error().message);
}

TEST_F(QuicTransport, BadSettingsAndSilentPeersGiveErrors) {
    start_server();
    // An unreadable CA file counts as Config, unlike the failed verifications above, which are Io.
    auto cs = client_settings();
    cs.ca_file = certs_->dir() + "/missing.pem";
    auto missing = connect(cs);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().category, ErrorCategory::Config);

    // Nothing answers on this port: either refused at once or the limit expires.
    asio::ip::udp::socket quiet(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port belongs to a bound socket that is never read, so the packets go unanswered and the
    // 300 ms limit ends the attempt.
    auto silent = run(quic::connect(ex(), quiet.local_endpoint(), client_settings(), 300ms));
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().category, ErrorCategory::Timeout) << silent.error().message;

    // listen() gives its result directly, so missing certificate files show up here and not at the
    // first handshake.
    auto bad = quic::listen(ex(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                            quic::ServerSettings{certs_->dir() + "/none.pem", certs_->dir() + "/none.key"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().category, ErrorCategory::Config);
}

// Close with an application code from either side: the peer's reason names code and text,
// its pending read fails and wait_closed completes.
TEST_F(QuicTransport, CloseCodeAndReasonReachThePeer) {
    for (bool client_closes : {true, false}) {
        SCOPED_TRACE(client_closes ? "client closes" : "server closes");
        start_server(false);
        auto srv = server_;
        // The accept is already waiting when connect_ok() blocks this thread, and its future hands
        // over the server's end of the same connection.
        auto server_conn_f = asio::co_spawn(
            io_,
            [](std::shared_ptr<quic::Server> srv) -> asio::awaitable<Result<std::shared_ptr<quic::Connection>>> {
                co_return co_await srv->accept();
            }(srv),
            asio::use_future);
        auto c = connect_ok();
        ASSERT_EQ(server_conn_f.wait_for(5s), std::future_status::ready);
        auto sc = server_conn_f.get();
        ASSERT_TRUE(sc.ok());
        auto closer = client_closes ? c : *sc;
        auto peer = client_closes ? *sc : c;

        // The peer waits on a read of a stream the closer opened.
        auto opened = run(closer->open_bidi_stream());
        ASSERT_TRUE(opened.ok());
        // A QUIC stream becomes known to the peer only with its first frame, so without this byte
        // the accept below would have nothing to return.
        ASSERT_TRUE(run((*opened)->write_all(as_bytes("x"))).ok());
        auto peer_stream = run(peer->accept_bidi_stream());
        ASSERT_TRUE(peer_stream.ok());
        Bytes buf(16);
        // Takes the only byte, so that the next read stays pending until the close.
        auto first = run((*peer_stream)->read_some(buf));
        ASSERT_TRUE(first.ok());
        auto pending_read = asio::co_spawn(io_, (*peer_stream)->read_some(buf), asio::use_future);

        closer->close(4, "wake reconnect");
        // The closing side reports closed at once, before the peer has answered.
        EXPECT_TRUE(closer->closed());
        run(peer->wait_closed(), 10s);
        EXPECT_TRUE(peer->closed());
        EXPECT_NE(peer->close_reason().find("application close 4: wake reconnect"), std::string::npos)
            << peer->close_reason();
        ASSERT_EQ(pending_read.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(pending_read.get().ok());
        run(closer->wait_closed(), 5s);
        EXPECT_NE(closer->close_reason().find("wake reconnect"), std::string::npos) << closer->close_reason();
        // Closing again changes nothing.
        closer->close(7, "again");
        EXPECT_EQ(peer->close_reason().find("again"), std::string::npos);
        server_->stop();
    }
}

TEST_F(QuicTransport, LocalCloseFailsPendingOperations) {
    start_server();
    auto c = connect_ok();
    auto s = run(c->open_bidi_stream());
    ASSERT_TRUE(s.ok());
    Bytes buf(16);
    // Nothing was written on this stream, so there is no echo to complete the read.
    auto pending_read = asio::co_spawn(io_, (*s)->read_some(buf), asio::use_future);
    auto pending_accept = asio::co_spawn(io_, c->accept_bidi_stream(), asio::use_future);
    // Gives both coroutines time to reach their waits, so that the close finds them suspended and
    // not still to start.
    std::this_thread::sleep_for(20ms);
    c->close(0, "bye");
    ASSERT_EQ(pending_read.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending_read.get().ok());
    ASSERT_EQ(pending_accept.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending_accept.get().ok());
    // Operations begun after the close must fail too, on the connection as well as on a stream
    // opened before it.
    EXPECT_FALSE(run(c->open_bidi_stream()).ok());
    EXPECT_FALSE(run((*s)->write_all(as_bytes("late"))).ok());
    run(c->wait_closed(), 5s);
}

TEST_F(QuicTransport, StoppingTheServerFailsPendingReadsAndAccepts) {
    start_server(false);
    auto srv = server_;
    // The coroutine's reference to the connection ends with it; from then on the test holds only
    // the stream on the server's side.
    auto server_side = asio::co_spawn(
        io_,
        [](std::shared_ptr<quic::Server> srv) -> asio::awaitable<Result<std::shared_ptr<quic::Stream>>> {
            auto conn = co_await srv->accept();
            if (!conn) co_return conn.error();
            co_return co_await (*conn)->accept_bidi_stream();
        }(srv),
        asio::use_future);
    auto c = connect_ok();
    auto s = run(c->open_bidi_stream());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(run((*s)->write_all(as_bytes("ping"))).ok());
    ASSERT_EQ(server_side.wait_for(5s), std::future_status::ready);
    auto server_stream = server_side.get();
    ASSERT_TRUE(server_stream.ok());
    Bytes buf(16);
    auto client_read = asio::co_spawn(io_, (*s)->read_some(buf), asio::use_future);
    // A buffer of its own, since client_read is still pending on buf.
    Bytes sbuf(16);
    ASSERT_TRUE(run((*server_stream)->read_some(sbuf)).ok());
    auto server_read = asio::co_spawn(io_, (*server_stream)->read_some(sbuf), asio::use_future);
    auto next_accept = asio::co_spawn(io_, server_->accept(), asio::use_future);

    // One stop has to end three waits: the client's read, the server's read and an accept for
    // which no second client comes.
    server_->stop();
    ASSERT_EQ(client_read.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(client_read.get().ok());
    ASSERT_EQ(server_read.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(server_read.get().ok());
    ASSERT_EQ(next_accept.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(next_accept.get().ok());
    run(c->wait_closed(), 5s);
    // The server's text has to reach the client, which shows that stop() sends a close and does
    // not merely fall silent.
    EXPECT_NE(c->close_reason().find("server stopped"), std::string::npos) << c->close_reason();
}

}  // namespace
}  // namespace corvane::test
