#include "quic_clients.h"

#include <sys/random.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

#include "core/bytes.h"
#include "core/protocol/quic_login.h"

namespace corvane::bench {

using namespace std::chrono_literals;

namespace {

// Waits up to `limit` for a coroutine's result; nullopt when it is still running (it then
// finishes on its own once its connection closes).
template <class T>
std::optional<T> wait_for(asio::io_context& io, asio::awaitable<T> a, std::chrono::milliseconds limit) {
    auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
        return fut.get();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

asio::awaitable<bool> login_on(std::shared_ptr<quic::Connection> c, std::string token) {
    auto stream = co_await c->open_bidi_stream();
    if (!stream) co_return false;
    core::LoginNonce nonce{};
    if (::getrandom(nonce.data(), nonce.size(), 0) != ssize_t(nonce.size())) co_return false;
    Bytes login = core::build_login(as_bytes(token), nonce);
    if (!co_await (*stream)->write_all(ByteView(login))) co_return false;
    Bytes answer(2);
    size_t got = 0;
    while (got < answer.size()) {
        auto n = co_await (*stream)->read_some(std::span(answer).subspan(got));
        if (!n || *n == 0) co_return false;
        got += *n;
    }
    co_return answer[0] == 'O' && answer[1] == 'K';
}

asio::awaitable<bool> write_junk(std::shared_ptr<quic::Connection> c, size_t bytes) {
    auto stream = co_await c->open_bidi_stream();
    if (!stream) co_return false;
    Bytes junk(64 * 1024, 0x5a);
    for (size_t sent = 0; sent < bytes; sent += junk.size())
        if (!co_await (*stream)->write_all(ByteView(junk))) co_return false;
    co_return true;
}

asio::awaitable<bool> another_stream(std::shared_ptr<quic::Connection> c) {
    auto s = co_await c->open_bidi_stream();
    co_return s.ok();
}

}  // namespace

QuicClients::QuicClients(uint16_t port, std::string ca_file, std::string server_name)
    : guard_(asio::make_work_guard(io_)), relay_(asio::ip::make_address("127.0.0.1"), port) {
    settings_.server_name = std::move(server_name);
    settings_.ca_file = std::move(ca_file);
    settings_.use_system_trust = false;
    settings_.tune_udp_buffers = false;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

QuicClients::~QuicClients() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
}

std::shared_ptr<quic::Connection> QuicClients::connect(const std::string& source) {
    quic::ClientSettings s = settings_;
    s.local_address = asio::ip::make_address(source);
    auto r = wait_for(io_, quic::connect(io_.get_executor(), relay_, s, 5000ms), 6000ms);
    if (!r || !r->ok()) return nullptr;
    return **r;
}

bool QuicClients::log_in(const std::shared_ptr<quic::Connection>& c, const std::string& token) {
    auto ok = wait_for(io_, login_on(c, token), 5000ms);
    return ok && *ok;
}

bool QuicClients::streams_first(const std::shared_ptr<quic::Connection>& c, size_t bytes) {
    // The relay holds a stranger to one stream and a login's worth of bytes: neither the
    // junk nor a second stream should get through, so both waits end at their time limit.
    // A stream freed by the relay's refusal may briefly allow one more before its close
    // arrives, so what counts is whether the connection is still open a moment later.
    (void)wait_for(io_, write_junk(c, bytes), 1000ms);
    (void)wait_for(io_, another_stream(c), 1000ms);
    std::this_thread::sleep_for(200ms);
    return !c->closed();
}

QuicJoinProbe::QuicJoinProbe(QuicClients& clients, std::string token)
    : clients_(clients), token_(std::move(token)), thread_([this] { run(); }) {}

QuicJoinProbe::~QuicJoinProbe() {
    stop_ = true;
    thread_.join();
}

JoinSummary QuicJoinProbe::next_phase() {
    std::lock_guard lock(m_);
    return times_.take();
}

void QuicJoinProbe::run() {
    while (!stop_) {
        auto t0 = std::chrono::steady_clock::now();
        auto c = clients_.connect("127.0.0.1");
        bool ok = c && clients_.log_in(c, token_);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (c) c->close(0, "done");
        {
            std::lock_guard lock(m_);
            if (ok) times_.add(ms);
            else times_.fail();
        }
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(50ms);
    }
}

}  // namespace corvane::bench
