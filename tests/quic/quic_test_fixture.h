// Loopback QUIC client/server fixture: an io_context run by two threads (so strands matter),
// a throw-away CA with a "relay.test" server certificate, and small stream helpers.
#pragma once
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/quic/quic_transport.h"
#include "quic/test_certs.h"

namespace corvane::test {

using namespace std::chrono_literals;

// Gives QUIC tests a loopback server and client that share one io_context, run by two threads that
// SetUp starts and TearDown joins. The test body stays on its own thread: run() hands a coroutine
// to the io_context and blocks on a future for its result. start_server comes first, since connect
// and accept_admitted both use server_; after that a test can open streams and compare what the
// echo coroutines send back with the bytes it wrote. Certificates are made once per suite and
// shared by its tests.
inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // Xorshift never leaves a zero state. The multiplier is odd and seed + 1 lies in 1 to 256, so
    // no seed yields zero; seed 255, for instance, starts from 0x3779b900.
    uint32_t x = 0x9e3779b9u * (seed + 1u);
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = uint8_t(x);
    }
    return b;
}

// Reads until the peer finishes its side.
inline asio::awaitable<Result<Bytes>> read_to_end(std::shared_ptr<quic::Stream> s) {
    Bytes out;
    Bytes buf(64 * 1024);
    for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) co_return n.error();
        if (*n == 0) co_return out;
        // Only the first *n bytes are fresh; the rest of buf may be left over from earlier reads.
        out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
}

// Echoes every stream of one connection, finishing each after the peer finished.
inline asio::awaitable<void> echo_stream(std::shared_ptr<quic::Stream> s) {
    Bytes buf(64 * 1024);
    for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) co_return;
        if (*n == 0) break;
        // The write is awaited before the next read, so buf does not change while its bytes are
        // being written.
        auto w = co_await s->write_all(ByteView(buf.data(), *n));
        if (!w) co_return;
    }
    s->finish();
}

inline asio::awaitable<void> echo_connection(std::shared_ptr<quic::Connection> c) {
    auto ex = co_await asio::this_coro::executor;
    c->admit();
    for (;;) {
        auto s = co_await c->accept_bidi_stream();
        if (!s) co_return;
        // Each stream gets its own coroutine, so a slow one does not hold up accepting the next.
        asio::co_spawn(ex, echo_stream(std::move(*s)), asio::detached);
    }
}

inline asio::awaitable<void> echo_server(std::shared_ptr<quic::Server> server) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto c = co_await server->accept();
        if (!c) co_return;
        asio::co_spawn(ex, echo_connection(std::move(*c)), asio::detached);
    }
}

class QuicFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new TestCertDir;
        ca_ = certs_->make_ca("corvane-test-ca");
        other_ca_ = certs_->make_ca("other-ca");
        relay_cert_ = certs_->make_server_cert(ca_, "relay.test");
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The threads must still be running during the pause, so the guard is dropped and the loop
    // stopped only afterwards. Joining comes last, because destroying a joinable std::thread
    // terminates the process.
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        // Let the stop and the final close packets go out before halting the loop.
        std::this_thread::sleep_for(50ms);
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    asio::any_io_executor ex() { return io_.get_executor(); }

    // Runs a coroutine on the io_context and waits for it; a hang fails the test.
    template <class T>
    T run(asio::awaitable<T> a, std::chrono::seconds limit = 20s) {
        auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
        // A timeout does not cancel the coroutine, which may go on running until TearDown stops
        // the loop.
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
        // An exception thrown inside the coroutine is rethrown here, on the test's thread.
        return fut.get();
    }
    void run(asio::awaitable<void> a, std::chrono::seconds limit = 20s) {
        auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
        fut.get();
    }

    quic::ServerSettings server_settings() const { return quic::ServerSettings{relay_cert_.cert, relay_cert_.key}; }

    // echo: every connection is admitted at once and its streams echoed.
    std::shared_ptr<quic::Server> start_server(bool echo = true) { return start_server(echo, server_settings()); }
    std::shared_ptr<quic::Server> start_server(bool echo, quic::ServerSettings settings) {
        // Port 0 lets the system pick a free port; connect reads the real one back from
        // local_endpoint().
        auto s = quic::listen(ex(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::move(settings));
        if (!s) throw std::runtime_error("listen failed: " + s.error().message);
        server_ = *s;
        // This coroutine takes connections from accept(), so a test that accepts for itself, as
        // with accept_admitted, should pass echo = false.
        if (echo) asio::co_spawn(io_, echo_server(server_), asio::detached);
        return server_;
    }

    // The default name matches the DNS name in relay_cert_, although the connection itself goes to
    // 127.0.0.1.
    quic::ClientSettings client_settings(std::string name = "relay.test") const {
        quic::ClientSettings cs;
        cs.server_name = std::move(name);
        cs.ca_file = ca_.cert;
        cs.use_system_trust = true;
        cs.tune_udp_buffers = true;
        return cs;
    }

    Result<std::shared_ptr<quic::Connection>> connect(quic::ClientSettings cs,
                                                      std::chrono::milliseconds limit = 5000ms) {
        return run(quic::connect(ex(), server_->local_endpoint(), std::move(cs), limit));
    }

    // The next connection the server completes, admitted.
    std::shared_ptr<quic::Connection> accept_admitted() {
        auto c = run(server_->accept());
        if (!c) throw std::runtime_error("accept failed: " + c.error().message);
        (*c)->admit();
        return *c;
    }

    std::shared_ptr<quic::Connection> connect_ok() {
        auto c = connect(client_settings());
        if (!c) throw std::runtime_error("connect failed: " + c.error().message);
        return *c;
    }

    static inline TestCertDir* certs_ = nullptr;
    static inline TestCa ca_, other_ca_;
    static inline TestServerCert relay_cert_;

    asio::io_context io_;
    // Keeps io_.run() from returning while nothing is queued, as when SetUp has just started the
    // threads.
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::shared_ptr<quic::Server> server_;
};

}  // namespace corvane::test
