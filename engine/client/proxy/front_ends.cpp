/*
 * Takes local SOCKS5 and HTTP connections from their request to a running tunnel stream, and runs
 * the listeners and the fake-address DNS beside them. Both handlers read the request, restore the
 * real name, ask the blocker, open the stream, confirm to the client where the protocol needs it,
 * and hand the socket to carry(). The name has to be restored before the blocker is asked, or it
 * would be judging a made-up address. The tasks share one const context, and run_front_ends counts
 * their endings through a queue.
 */
#include "client/proxy/front_ends.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "client/base/log.h"
#include "client/fakeip/fakeip_dns.h"
#include "client/proxy/request_reader.h"
#include "client/proxy/socks5_codec.h"
#include "client/tunnel/direct_io.h"
#include "client/tunnel/local_socket.h"
#include "net/async_queue.h"

namespace corvane::client {

using tcp = asio::ip::tcp;

namespace {

// A name the DNS front end handed out is asked for by name; anything else as given.
std::string real_host(const FrontEndContext& ctx, const std::string& host) {
    // Without a table the host passes through unchanged.
    return ctx.fakeip ? ctx.fakeip->resolve_maybe_fake(host) : host;
}

// Drops the result because run_tcp_listener logs its own failures; this gives the spawner a task
// without a value.
asio::awaitable<void> serve_tcp(ListenAddress address, std::shared_ptr<ShutdownSignal> stop, ListenerTexts lines,
                                AcceptFn on_accept) {
    co_await run_tcp_listener(std::move(address), std::move(stop), std::move(lines), std::move(on_accept));
}

asio::awaitable<void> serve_dns(std::string address, std::shared_ptr<const FrontEndContext> ctx,
                                std::shared_ptr<ShutdownSignal> stop, std::string error_prefix) {
    Result<Unit> r = co_await run_fakeip_dns(address, ctx->fakeip, ctx->blocker, std::move(stop));
    if (!r) log_line(error_prefix + r.error().message);
}

}  // namespace

asio::awaitable<void> handle_socks5(tcp::socket client, std::shared_ptr<const FrontEndContext> ctx) {
    set_nodelay(client);
    std::optional<Socks5Target> target = co_await read_socks5_request(client, ctx->request_timeout);
    // Returning destroys the socket, so the client sees a close and no reply.
    if (!target) co_return;
    std::string host = real_host(*ctx, target->host);
    if (ctx->blocker->should_block(host)) {
        co_await write_reply(client, kSocks5NotAllowed);
        co_return;
    }
    // The success reply leaves the moment the stream is open, from whichever thread sees it.
    ReplyInAdvance reply(client.native_handle(), kSocks5Succeeded);
    // `reply` lives in this coroutine's frame, which stays suspended while open() runs, so the
    // callback's reference is valid for that time.
    auto stream = co_await ctx->tunnel->open(std::move(host), target->port, [&reply] { reply.send_now(); });
    if (!stream) {
        co_await write_reply(client, kSocks5GeneralFailure);
        co_return;
    }
    // Must come before the move below, after which `client` no longer owns the descriptor the
    // reply was built on.
    if (!co_await reply.finish(client)) co_return;
    co_await stream->carry(std::move(client), std::move(target->early_data), std::nullopt);
}

asio::awaitable<void> handle_http(tcp::socket client, std::shared_ptr<const FrontEndContext> ctx) {
    set_nodelay(client);
    std::optional<HttpPlan> plan = co_await read_http_request(client, ctx->request_timeout);
    if (!plan) co_return;
    std::string host = real_host(*ctx, plan->host);
    // Tunnels and plain requests alike.
    if (ctx->blocker->should_block(host)) {
        co_await write_reply(client, as_bytes(kHttpBlocked));
        co_return;
    }
    // Only CONNECT is told that the tunnel is open. For a plain request the origin's response is
    // the first thing the client gets, so `opened` stays empty and finish() is skipped.
    const bool tunnel = plan->kind == HttpPlan::Kind::Connect;
    ReplyInAdvance reply(client.native_handle(), as_bytes(kHttpTunnelOpen));
    std::function<void()> opened;
    if (tunnel) opened = [&reply] { reply.send_now(); };
    auto stream = co_await ctx->tunnel->open(std::move(host), plan->port, std::move(opened));
    if (!stream) {
        co_await write_reply(client, as_bytes(kHttpNoStream));
        co_return;
    }
    if (tunnel && !co_await reply.finish(client)) co_return;
    // plan_http_request sets the body framer for forwarded requests only; a CONNECT passes none,
    // since its bytes have no request body to delimit.
    co_await stream->carry(std::move(client), std::move(plan->initial), std::move(plan->body));
}

asio::awaitable<void> run_front_ends(FrontEndAddresses at, FrontEndTexts texts, FrontEndContext context) {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = std::make_shared<const FrontEndContext>(std::move(context));
    std::shared_ptr<ShutdownSignal> stop = ctx->tunnel->stop_signal();

    // Each front end is a child of this task: spawned here, its end awaited here.
    auto ended = std::make_shared<net::AsyncQueue<char>>(3);
    int running = 0;
    auto spawn = [&](asio::awaitable<void> task) {
        ++running;
        // The handler ignores the exception but still signals, so a task that throws is counted as
        // ended and the loop below cannot wait for it forever.
        asio::co_spawn(asio::make_strand(ex), std::move(task), [ended](std::exception_ptr) { ended->try_send(1); });
    };
    // Coroutines with parameters, not lambdas with captures: a child may outlive any closure here.
    if (!at.socks.text.empty()) {
        // The handler holds its own reference to the context, so a connection may outlive
        // run_front_ends.
        AcceptFn on_accept = spawn_per_connection([ctx](tcp::socket s) { return handle_socks5(std::move(s), ctx); });
        spawn(serve_tcp(std::move(at.socks), stop, texts.socks, std::move(on_accept)));
    }
    if (!at.http.text.empty()) {
        AcceptFn on_accept = spawn_per_connection([ctx](tcp::socket s) { return handle_http(std::move(s), ctx); });
        spawn(serve_tcp(std::move(at.http), stop, texts.http, std::move(on_accept)));
    }
    if (!at.dns.empty() && ctx->fakeip) spawn(serve_dns(at.dns, ctx, stop, texts.dns_error));
    // Counts endings in whatever order they come; with nothing spawned it returns at once.
    for (int i = 0; i < running; ++i) co_await ended->receive();
}

}  // namespace corvane::client
