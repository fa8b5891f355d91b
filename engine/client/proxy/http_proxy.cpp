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

namespace corvane::client {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

asio::awaitable<void> handle_http(tcp::socket client, asio::any_io_executor ex, std::shared_ptr<CarrierPool> pool,
                                  std::shared_ptr<FlightBlocker> blocker) {
    set_nodelay(client);
    Bytes head;
    head.reserve(kHttpHeadInitialCapacity);
    std::optional<size_t> head_end;
    uint8_t chunk[kHttpHeadReadSize];
    while (true) {
        asio::error_code ec;
        size_t n = co_await client.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        if (ec || n == 0) co_return;
        head.insert(head.end(), chunk, chunk + n);
        if (head.size() > 3) head_end = find_head_end(head);
        if (head_end) break;
        if (head.size() > kHttpHeadLimit) co_return;
    }
    ByteView head_bytes(head.data(), *head_end);
    ByteView after(head.data() + *head_end + 4, head.size() - *head_end - 4);
    HttpPlan plan = plan_http_request(head_bytes, after);
    if (plan.kind == HttpPlan::Kind::Close) co_return;

    auto reply = [&](std::string_view text) -> asio::awaitable<bool> {
        asio::error_code wec;
        co_await asio::async_write(client, asio::buffer(text), asio::redirect_error(use_awaitable, wec));
        co_return !wec;
    };

    if (plan.kind == HttpPlan::Kind::Connect && blocker->should_block(plan.host)) {
        co_await reply(kHttpBlocked);
        co_return;
    }
    auto stream = co_await pool->open_stream(plan.host, plan.port);
    if (!stream) {
        co_await reply(kHttpNoStream);
        co_return;
    }
    if (plan.kind == HttpPlan::Kind::Connect && !co_await reply(kHttpTunnelOpen)) co_return;
    co_await bridge_client_and_mux(ex, std::move(client), std::move(stream), std::move(plan.initial));
}

asio::awaitable<Result<Unit>> run_http_proxy(std::string address, asio::any_io_executor ex,
                                             std::shared_ptr<CarrierPool> pool,
                                             std::shared_ptr<FlightBlocker> blocker,
                                             std::shared_ptr<ShutdownSignal> shutdown) {
    ListenerTexts texts{"[corvane-client] HTTP proxy error: ",
                        "[corvane-client] HTTP/CONNECT 0-RTT (TCP) proxy listening on ",
                        "[corvane-client] HTTP (TCP) listener stopped on "};
    // Named, not written inside the co_await: GCC 12 mis-copies captures there.
    AcceptFn on_accept = [ex, pool, blocker](tcp::socket s) {
        auto strand = asio::make_strand(ex);
        asio::co_spawn(strand, handle_http(rehome_socket(std::move(s), strand), ex, pool, blocker), asio::detached);
    };
    co_return co_await run_tcp_listener(std::move(address), shutdown, texts, std::move(on_accept));
}

}  // namespace corvane::client
