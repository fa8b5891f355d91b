/*
 * Serves the HTTP proxy over a CarrierPool. Each accepted connection has its request read and
 * checked against the blocker, gets a stream from the pool, and is then bridged until both
 * directions end. The listener and its connections share only the pool and the blocker.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/proxy/bridge.h"
#include "client/proxy/front_ends.h"
#include "client/proxy/http_codec.h"
#include "client/proxy/listener.h"
#include "client/proxy/request_reader.h"

namespace corvane::client {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

asio::awaitable<void> handle_http(tcp::socket client, std::shared_ptr<CarrierPool> pool,
                                  std::shared_ptr<FlightBlocker> blocker) {
    set_nodelay(client);
    std::optional<HttpPlan> plan = co_await read_http_request(client);
    if (!plan) co_return;
    // Tunnels and plain requests alike, as on the QUIC tier.
    if (blocker->should_block(plan->host)) {
        co_await write_reply(client, as_bytes(kHttpBlocked));
        co_return;
    }
    // Opened before CONNECT is answered, so a failure can still be reported as a 502.
    auto stream = co_await pool->open_stream(plan->host, plan->port);
    if (!stream) {
        co_await write_reply(client, as_bytes(kHttpNoStream));
        co_return;
    }
    // A plain request gets no reply from here; the origin's response is its answer. If the CONNECT
    // reply cannot be written, the stream is given up unused.
    if (plan->kind == HttpPlan::Kind::Connect && !co_await write_reply(client, as_bytes(kHttpTunnelOpen))) co_return;
    co_await bridge_client_and_mux(std::move(client), std::move(stream), std::move(plan->initial),
                                   std::move(plan->body));
}

// The shutdown signal ends accepting only. Connections run detached with their own references to
// the pool and blocker, and are not awaited here.
asio::awaitable<Result<Unit>> run_http_proxy(ListenAddress address, std::shared_ptr<CarrierPool> pool,
                                             std::shared_ptr<FlightBlocker> blocker,
                                             std::shared_ptr<ShutdownSignal> shutdown) {
    ListenerTexts texts{"[corvane-client] HTTP proxy error: ",
                        "[corvane-client] HTTP/CONNECT 0-RTT (TCP) proxy listening on ",
                        "[corvane-client] HTTP (TCP) listener stopped on "};
    // Named, not written inside the co_await: GCC 12 mis-copies captures there.
    AcceptFn on_accept = spawn_per_connection(
        [pool, blocker](tcp::socket s) { return handle_http(std::move(s), pool, blocker); });
    co_return co_await run_tcp_listener(std::move(address), shutdown, texts, std::move(on_accept));
}

}  // namespace corvane::client
