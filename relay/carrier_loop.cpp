#include "relay/carrier_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/socket/socket_tuning.h"
#include "net/endpoint_text.h"
#include "relay/async_util.h"
#include "relay/carrier.h"
#include "relay/handshake.h"
#include "relay/session.h"

namespace corvane::relay {

namespace {
// A carrier's reader gives up its thread after this much work, so a client sending floods of
// tiny frames gets no more of the relay per turn than one sending a few large ones. A frame is
// charged its wire bytes plus a rough equivalent of its fixed cost.
constexpr size_t kTurnBytes = 128 * 1024;
constexpr size_t kFrameCostBytes = 512;

std::string peer_text(const asio::ip::tcp::socket& s) {
    asio::error_code ec;
    auto ep = s.remote_endpoint(ec);
    return ec ? "unknown peer" : net::endpoint_text(ep);
}

// Closes the carrier once it has left a frame half sent for longer than the frame timeout, or
// sent no frame at all for the silence limit.
asio::awaitable<void> watch_frame_timeout(std::weak_ptr<Carrier> weak, std::shared_ptr<const RelayContext> ctx) {
    const auto limit = ctx->limits.frame_timeout;
    const auto silence = ctx->limits.carrier_silence;
    const auto interval = std::max(std::min(limit, silence) / 4, std::chrono::milliseconds(10));
    while (true) {
        co_await sleep_for(interval);
        auto carrier = weak.lock();
        if (!carrier || !carrier->alive()) co_return;
        const bool stuck = carrier->stuck_mid_frame(limit);
        if (stuck || carrier->silent_for(silence)) {
            ctx->load->refusals.note(stuck ? Refusal::FrameTimeout : Refusal::Silent, ctx->log,
                                     "closed carrier from " + carrier->peer() +
                                         (stuck ? ": frame read time-out" : ": no frame within the silence limit"));
            carrier->close();
            co_return;
        }
    }
}

// Why a carrier was not let into a session, for the log.
std::string join_refusal_text(Refusal refusal, const RelayContext& ctx) {
    switch (refusal) {
        case Refusal::SessionsPerToken:
            return std::to_string(ctx.limits.max_sessions_per_token) + " sessions per token reached";
        case Refusal::TokenDescriptors:
            return "its token holds " + std::to_string(ctx.load->token_descriptors) + " descriptors";
        default: return std::to_string(ctx.limits.max_carriers_per_session) + " carriers per session reached";
    }
}

}  // namespace

namespace {
// A hello that was good but over a limit is answered with RESET of stream 0 before the close,
// so that the client can tell it from a refused token (closed with nothing sent). The frame is
// given a moment to leave; the client closes on reading it.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

asio::awaitable<void> tell_over_limits(std::shared_ptr<Carrier> carrier) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, carrier->run_writer(), asio::detached);
    co_await carrier->send(core::Frame::reset(0));
    asio::steady_timer linger(ex, kRefusalLinger);
    co_await linger.async_wait(use_nothrow);
    carrier->close();
}
}  // namespace

asio::awaitable<void> serve_carrier(asio::ip::tcp::socket sock, std::shared_ptr<const RelayContext> ctx,
                                    std::shared_ptr<const TokenSet> tokens,
                                    std::shared_ptr<SessionRegistry> registry, net::HandshakeGate::Ticket handshake,
                                    AllowanceHold descriptors) {
    core::tune_socket(sock.native_handle());
    core::try_set_bbr(sock.native_handle());
    core::set_notsent_lowat(sock.native_handle(), ctx->limits.carrier_notsent_lowat);
    std::string peer = peer_text(sock);

    auto accepted = co_await accept_carrier(
        sock, *tokens, {.timeout = ctx->limits.handshake_timeout, .accept_previous_hello = ctx->accept_previous_hello});
    if (!accepted) {
        // A peer that left without a word (a latency probe, usually) is not worth a line,
        // nor a failure against its address.
        if (accepted.error().category != ErrorCategory::Io) {
            handshake.release_failed();
            ctx->load->refusals.note(Refusal::Hello, ctx->log,
                                     "refused carrier from " + peer + ": " + accepted.error().message);
        }
        co_return;
    }
    handshake.release();
    AcceptedCarrier& acc = accepted.value();
    auto carrier = std::make_shared<Carrier>(std::move(sock), acc.send, acc.recv, std::move(acc.early),
                                             ctx->limits.carrier_queue_frames, std::move(descriptors));
    if (!carrier->alive()) co_return;
    bool created = false;
    Refusal refusal{};
    auto session = registry->attach(acc.session_id, acc.secret, carrier, created, refusal);
    if (!session) {
        ctx->load->refusals.note(refusal, ctx->log,
                                 "refused carrier from " + peer + ": " + join_refusal_text(refusal, *ctx));
        co_await tell_over_limits(carrier);
        co_return;
    }
    ctx->load->carriers.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(co_await asio::this_coro::executor, carrier->run_writer(), asio::detached);
    asio::co_spawn(co_await asio::this_coro::executor, watch_frame_timeout(carrier, ctx), asio::detached);
    // Tells a client whose earlier streams this relay no longer has to give them up.
    if (created)
        co_await carrier->send(core::Frame::new_session(uint32_t(ctx->limits.max_streams_per_session)));
    // Our receive window per stream: a client that knows the frame keeps each stream's data
    // queued here under it, so one target that stops reading never blocks this reader.
    co_await carrier->send(core::Frame::window(0, uint32_t(ctx->limits.max_target_queue_bytes)));

    auto exec = co_await asio::this_coro::executor;
    size_t turn = 0;
    while (carrier->alive()) {
        auto frame = co_await carrier->read_frame();
        if (!frame) {
            // Whatever altered the bytes on the way may alter the next carrier too: worth a line.
            if (frame.error().category == ErrorCategory::Auth)
                ctx->load->refusals.note(Refusal::FrameAuth, ctx->log,
                                         "closed carrier from " + peer + ": " + frame.error().message);
            break;
        }
        turn += frame->wire_size() + kFrameCostBytes;
        if (frame->kind == core::kPing) co_await carrier->send(core::Frame::pong(ByteView(frame->payload)));
        else co_await session->on_frame(std::move(frame.value()), carrier);
        if (turn >= kTurnBytes) {
            turn = 0;
            co_await asio::post(exec, asio::use_awaitable);
        }
    }
    carrier->close();
    session->remove_carrier(carrier);
    ctx->load->carriers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace corvane::relay
