#include "relay/relay_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "net/endpoint_text.h"
#include "relay/async_util.h"
#include "relay/carrier_loop.h"
#include "relay/relay_context.h"
#include "relay/session_registry.h"

namespace corvane::relay {

RelayServer::RelayServer(RelayConfig config)
    : accept_strand_(asio::make_strand(io_)),
      acceptor_(accept_strand_),
      listen_(config.listen),
      ctx_(std::make_shared<RelayContext>()),
      tokens_(std::make_shared<const TokenSet>(std::move(config.tokens))) {
    ctx_->limits = config.limits;
    ctx_->load = std::make_shared<RelayLoad>(config.limits);
    ctx_->allow_private_targets = config.allow_private_targets;
    ctx_->log_streams = config.log_streams;
    ctx_->accept_previous_hello = config.accept_previous_hello;
    ctx_->log = Logger(std::move(config.log_sink));
    registry_ = std::make_shared<SessionRegistry>(ctx_, io_.get_executor());
}

RelayServer::~RelayServer() {
    stop();
    wait();
    registry_.reset();
}

Result<asio::ip::tcp::endpoint> RelayServer::start(unsigned threads) {
    asio::error_code ec;
    auto fail = [&](const char* what) {
        return make_error(ErrorCategory::Io,
                          "cannot listen on " + net::endpoint_text(listen_) + ": " + what + ": " + ec.message());
    };
    acceptor_.open(listen_.protocol(), ec);
    if (ec) return fail("open");
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("set option");
    acceptor_.bind(listen_, ec);
    if (ec) return fail("bind");
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    acceptor_.non_blocking(true, ec);
    if (ec) return fail("set non-blocking");
    auto bound = acceptor_.local_endpoint(ec);
    if (ec) return fail("local address");
    ctx_->log.line("listening on " + net::endpoint_text(bound));

    asio::co_spawn(accept_strand_, accept_loop(), asio::detached);
    asio::co_spawn(accept_strand_, flush_refusals(), asio::detached);
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    return bound;
}

asio::awaitable<void> RelayServer::accept_loop() {
    while (true) {
        auto [ec, sock] = co_await acceptor_.async_accept(io_.get_executor(), use_nothrow);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor_.is_open())
            co_return;
        if (ec) {
            // Out of descriptors or similar: back off instead of spinning.
            co_await sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        admit(std::move(sock));
        // The acceptor is non-blocking: this takes what else is waiting now, without waiting.
        for (size_t i = 1; i < kAcceptBatch; ++i) {
            asio::ip::tcp::socket more(io_.get_executor());
            asio::error_code aec;
            acceptor_.accept(more, aec);
            if (aec) break;
            admit(std::move(more));
        }
    }
}

void RelayServer::admit(asio::ip::tcp::socket sock) {
    RelayLoad& load = *ctx_->load;
    asio::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    if (pec) return;
    // Closing the socket is the whole answer to a connection over a budget.
    auto descriptors = AllowanceHold::take(load.descriptors, kCarrierDescriptors);
    if (!descriptors) {
        load.refusals.note(Refusal::Descriptors, ctx_->log,
                           "refused carrier from " + net::endpoint_text(peer) + ": descriptor ceiling reached");
        return;
    }
    net::HandshakeGate::Ticket ticket;
    auto verdict = load.handshakes->enter(peer.address(), ticket);
    if (verdict != net::HandshakeGate::Verdict::Admitted) {
        auto refusal = gate_refusal(verdict);
        load.refusals.note(refusal.reason, ctx_->log,
                           "refused carrier from " + net::endpoint_text(peer) + ": " + std::string(refusal.text));
        return;
    }
    asio::co_spawn(io_.get_executor(),
                   serve_carrier(std::move(sock), ctx_, tokens_, registry_, std::move(ticket), std::move(descriptors)),
                   asio::detached);
}

asio::awaitable<void> RelayServer::flush_refusals() {
    while (acceptor_.is_open()) {
        co_await sleep_for(ctx_->limits.refusal_log_interval);
        ctx_->load->refusals.flush(ctx_->log);
    }
}

std::string RelayServer::load_report() const { return relay::load_report(*ctx_->load, session_count()); }

std::shared_ptr<RelayLoad> RelayServer::load() const { return ctx_->load; }

void RelayServer::stop() {
    {
        std::lock_guard lock(stop_m_);
        if (stopped_) return;
        stopped_ = true;
    }
    asio::post(accept_strand_, [this] {
        asio::error_code ec;
        acceptor_.close(ec);
    });
    if (registry_) registry_->close_all();
    io_.stop();
}

void RelayServer::wait() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

size_t RelayServer::close_sessions_where(const std::function<bool(const core::Digest& secret)>& refused) {
    return registry_ ? registry_->close_where(refused) : 0;
}

size_t RelayServer::session_count() const { return registry_ ? registry_->size() : 0; }

}  // namespace corvane::relay
