#include "relay/quic_side.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/protocol/quic_login.h"
#include "net/endpoint_text.h"
#include "relay/async_util.h"
#include "relay/target_connect.h"

namespace corvane::relay {

using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Target to client until the target ends; then finish the stream.
asio::awaitable<void> target_to_stream(std::shared_ptr<tcp::socket> target, std::shared_ptr<quic::Stream> stream,
                                       std::shared_ptr<RelayLoad> load) {
    quic::CopyBuffer buf(kQuicRelayCopyBuffer);
    while (true) {
        asio::error_code ec;
        size_t n = co_await target->async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        load->bytes_from_targets.fetch_add(n, std::memory_order_relaxed);
        auto w = co_await stream->write_all(ByteView(buf.data(), n));
        if (!w) co_return;
    }
    stream->finish();
}

}  // namespace

QuicRelay::QuicRelay(std::shared_ptr<RelayContext> ctx, std::shared_ptr<const TokenSet> tokens)
    : io_(2), ctx_(std::move(ctx)), tokens_(std::move(tokens)) {}

QuicRelay::~QuicRelay() {
    stop();
    wait();
}

Result<asio::ip::udp::endpoint> QuicRelay::start(asio::ip::udp::endpoint local, quic::ServerSettings settings,
                                                 unsigned threads) {
    // Clients not yet logged in share the carriers' handshake budget.
    settings.login_gate = ctx_->load->handshakes;
    settings.on_gate_refusal = [ctx = ctx_](const asio::ip::udp::endpoint& from, net::HandshakeGate::Verdict v) {
        auto refusal = gate_refusal(v);
        ctx->load->refusals.note(refusal.reason, ctx->log,
                                 "refused QUIC client from " + net::endpoint_text(from) + ": " +
                                     std::string(refusal.text));
    };
    auto server = quic::listen(io_.get_executor(), local, std::move(settings));
    if (!server) return server.error();
    server_ = *server;
    asio::co_spawn(asio::make_strand(io_), accept_loop(), asio::detached);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    return server_->local_endpoint();
}

void QuicRelay::stop() {
    if (server_) server_->stop();
    io_.stop();
}

void QuicRelay::wait() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

asio::awaitable<void> QuicRelay::accept_loop() {
    while (true) {
        auto conn = co_await server_->accept();
        if (!conn) co_return;
        asio::co_spawn(asio::make_strand(io_), serve_connection(*conn), asio::detached);
    }
}

asio::awaitable<void> QuicRelay::serve_connection(std::shared_ptr<quic::Connection> conn) {
    auto load = ctx_->load;
    CountHold counted(load->quic_connections);
    // The first stream is the login; nothing else is served before it succeeds.
    auto login_stream = co_await conn->accept_bidi_stream();
    if (!login_stream) co_return;  // probes close before opening any stream
    Bytes buf;
    core::LoginParse login;
    std::vector<uint8_t> chunk(4096);
    while (login.status == core::LoginParse::NeedMore && buf.size() < kMaxLoginBytes) {
        auto n = co_await (*login_stream)->read_some(chunk);
        if (!n) co_return;  // closed (the login deadline, say) or reset: nobody to answer
        if (*n == 0) break;
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + *n);
        login = core::parse_login(buf);
    }
    std::string reason;
    if (login.status != core::LoginParse::Done) reason = "not a login";
    else if (!core::login_mac_valid(login)) reason = "bad mac";
    else if (!tokens_->contains(login.token)) reason = "unknown token";
    if (!reason.empty()) {
        load->refusals.note(Refusal::Login, ctx_->log,
                            "refused QUIC login from " + net::endpoint_text(conn->remote()) + ": " + reason);
        Bytes no = {'N', 'O'};
        co_await (*login_stream)->write_all(no);
        (*login_stream)->finish();
        conn->close(1, "login refused");
        co_return;
    }
    conn->admit();
    // Ended once its token is revoked or taken out of the tokens file.
    auto strand = co_await asio::this_coro::executor;
    auto watch = tokens_->watch(login.token, [conn, strand] { asio::post(strand, [conn] { conn->close(1, "token refused"); }); });
    Bytes ok(core::kLoginOk.begin(), core::kLoginOk.end());
    if (ctx_->quic_fec) {
        conn->offer_fec();
        ok.insert(ok.end(), core::kLoginFecOffer.begin(), core::kLoginFecOffer.end());
    }
    co_await (*login_stream)->write_all(ok);
    (*login_stream)->finish();

    while (true) {
        auto stream = co_await conn->accept_bidi_stream();
        if (!stream) break;
        asio::co_spawn(asio::make_strand(io_), serve_stream(conn, *stream), asio::detached);
    }
    quic::FecCounters fec = conn->fec_counters();
    if (fec.enabled) {
        load->quic_parity_connections.fetch_add(1, std::memory_order_relaxed);
        load->quic_parity_bytes_sent.fetch_add(fec.parity_bytes, std::memory_order_relaxed);
        load->quic_datagrams_rebuilt.fetch_add(fec.repaired, std::memory_order_relaxed);
    }
}

asio::awaitable<void> QuicRelay::serve_stream(std::shared_ptr<quic::Connection> conn,
                                              std::shared_ptr<quic::Stream> stream) {
    using namespace asio::experimental::awaitable_operators;
    auto load = ctx_->load;
    CountHold counted(load->quic_streams);
    Bytes buf;
    core::StreamHeaderParse header;
    quic::CopyBuffer chunk(kQuicRelayCopyBuffer);
    while (header.status == core::StreamHeaderParse::NeedMore) {
        auto n = co_await stream->read_some(chunk);
        if (!n || *n == 0) {
            stream->reset(0);
            co_return;
        }
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + *n);
        header = core::parse_stream_header(buf);
    }

    auto connecting = connect_target(header.host, header.port, ctx_->allow_private_targets);
    auto target = co_await with_timeout(std::move(connecting), ctx_->limits.connect_timeout, "target connect timeout");
    if (!target) {
        stream->reset(0);
        co_return;
    }
    auto sock = std::make_shared<tcp::socket>(std::move(*target));
    tune_target_socket(*sock);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, target_to_stream(sock, stream, load), asio::detached);

    // Client to target: bytes are read off the stream only as fast as the target takes
    // them, so the client's flow-control credit follows the target.
    asio::error_code ec;
    if (buf.size() > header.consumed) {
        const size_t n = co_await asio::async_write(
            *sock, asio::buffer(buf.data() + header.consumed, buf.size() - header.consumed),
            asio::redirect_error(use_awaitable, ec));
        load->bytes_to_targets.fetch_add(n, std::memory_order_relaxed);
    }
    while (!ec) {
        auto n = co_await stream->read_some(chunk);
        if (!n) {
            sock->close(ec);
            co_return;
        }
        if (*n == 0) {
            sock->shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        const size_t written = co_await asio::async_write(*sock, asio::buffer(chunk.data(), *n),
                                                          asio::redirect_error(use_awaitable, ec));
        load->bytes_to_targets.fetch_add(written, std::memory_order_relaxed);
    }
    stream->reset(0);
}

}  // namespace corvane::relay
