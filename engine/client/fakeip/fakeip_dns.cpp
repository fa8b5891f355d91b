/*
 * Binds one UDP socket and answers its queries one after another through handle_dns_query. The
 * listen address may resolve to several endpoints, and the first that opens and binds is kept.
 * After that the coroutine ends in one of two ways: the stop signal closes the socket under the
 * pending receive, or the receive itself fails.
 */
#include "client/fakeip/fakeip_dns.h"

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/fakeip/dns_query.h"
#include "client/base/log.h"
#include "client/base/split_host_port.h"

namespace corvane::client {

using udp = asio::ip::udp;

asio::awaitable<Result<Unit>> run_fakeip_dns(std::string address, std::shared_ptr<FakeIpTable> table,
                                             std::shared_ptr<FlightBlocker> blocker,
                                             std::shared_ptr<ShutdownSignal> stop) {
    auto ex = co_await asio::this_coro::executor;
    HostPort hp = split_host_port(address, 53);
    asio::error_code ec;
    udp::resolver resolver(ex);
    auto results = resolver.resolve(hp.host, std::to_string(hp.port), udp::resolver::numeric_service, ec);
    if (ec) co_return make_error(ErrorCategory::Io, ec.message());
    auto shared_sock = std::make_shared<udp::socket>(ex);
    udp::socket& sock = *shared_sock;
    Error last = make_error(ErrorCategory::Io, "could not resolve to any address");
    bool bound = false;
    for (const auto& entry : results) {
        asio::error_code bind_ec;
        // Drops the socket a failed attempt left open, since opening one that is already open is
        // an error.
        sock.close(bind_ec);
        sock.open(entry.endpoint().protocol(), bind_ec);
        if (!bind_ec) sock.bind(entry.endpoint(), bind_ec);
        if (!bind_ec) {
            bound = true;
            break;
        }
        last = make_error(ErrorCategory::Io, bind_ec.message());
    }
    if (!bound) co_return last;

    log_line("[corvane-client v3.2] FakeIP 0.2ms local DNS listening on " + address + " (198.18.0.0/16)");
    // The callback owns a share of the socket, so it stays valid even when this coroutine has
    // ended before the signal closes. The close is posted to the coroutine's executor instead of
    // running on whichever thread closes the signal.
    stop->on_close([ex, shared_sock] {
        asio::post(ex, [shared_sock] {
            asio::error_code ignored;
            shared_sock->close(ignored);
        });
    });
    uint8_t buf[kDnsDatagramMax];
    while (true) {
        udp::endpoint from;
        size_t n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        // Tested before ec: closing the socket makes the receive fail, and that must count as a
        // normal end, not an I/O error.
        if (stop->closed()) co_return Unit{};
        // An oversized datagram does not end the service.
        if (ec && ec != asio::error::message_size) co_return make_error(ErrorCategory::Io, ec.message());
        auto reply = handle_dns_query(ByteView(buf, n), *table, *blocker);
        if (!reply) continue;
        // A separate error variable that is not looked at: a reply that cannot be sent costs that
        // one client its answer and the loop goes on.
        asio::error_code send_ec;
        co_await sock.async_send_to(asio::buffer(*reply), from, asio::redirect_error(asio::use_awaitable, send_ec));
    }
}

}  // namespace corvane::client
