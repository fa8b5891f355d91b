/*
 * Serves SOCKS5 clients over the carrier pool. run_socks5_proxy() listens and starts one
 * handle_socks5() per accepted socket, which reads the request, checks the host against the
 * blocker, opens a stream and then bridges the two. Each failure before the bridge ends the
 * coroutine, and with it the client socket it owns.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/proxy/bridge.h"
#include "client/proxy/front_ends.h"
#include "client/proxy/listener.h"
#include "client/proxy/request_reader.h"
#include "client/proxy/socks5_codec.h"

namespace corvane::client {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

// The parameters are taken by value so that the coroutine owns the socket and shares the pool and
// blocker after the accept callback has returned.
asio::awaitable<void> handle_socks5(tcp::socket client, std::shared_ptr<CarrierPool> pool,
                                    std::shared_ptr<FlightBlocker> blocker) {
    set_nodelay(client);
    std::optional<Socks5Target> target = co_await read_socks5_request(client);
    if (!target) co_return;
    if (blocker->should_block(target->host)) {
        co_await write_reply(client, kSocks5NotAllowed);
        co_return;
    }
    auto stream = co_await pool->open_stream(target->host, target->port);
    if (!stream) {
        co_await write_reply(client, kSocks5GeneralFailure);
        co_return;
    }
    // Success is reported only once the stream is open, since a client cannot be sent a failure
    // reply after it. Bytes the client sent early are handed to the bridge and so stay ahead of
    // later ones.
    if (!co_await write_reply(client, kSocks5Succeeded)) co_return;
    co_await bridge_client_and_mux(std::move(client), std::move(stream), std::move(target->early_data));
}

asio::awaitable<Result<Unit>> run_socks5_proxy(ListenAddress address, std::shared_ptr<CarrierPool> pool,
                                               std::shared_ptr<FlightBlocker> blocker,
                                               std::shared_ptr<ShutdownSignal> shutdown) {
    ListenerTexts texts{"[corvane-client] SOCKS5 error: ", "[corvane-client] SOCKS5 0-RTT (TCP) proxy listening on ",
                        "[corvane-client] SOCKS5 (TCP) listener stopped on "};
    // Named, not written inside the co_await: GCC 12 mis-copies captures there.
    AcceptFn on_accept = spawn_per_connection(
        [pool, blocker](tcp::socket s) { return handle_socks5(std::move(s), pool, blocker); });
    co_return co_await run_tcp_listener(std::move(address), shutdown, texts, std::move(on_accept));
}

}  // namespace corvane::client
