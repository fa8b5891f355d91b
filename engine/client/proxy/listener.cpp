#include "client/proxy/listener.h"

#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/lib/log.h"
#include "client/pool/resolve.h"

namespace corvane::client {

using tcp = asio::ip::tcp;

tcp::socket rehome_socket(tcp::socket s, const asio::any_io_executor& ex) {
    asio::error_code ec;
    auto protocol = s.local_endpoint(ec).protocol();
    return tcp::socket(ex, protocol, s.release());
}

namespace {

Result<tcp::endpoint> listen_endpoint(const std::string& address) {
    if (auto literal = parse_literal_endpoint(address)) return *literal;
    return resolve_blocking(address);
}

}  // namespace

asio::awaitable<Result<Unit>> run_tcp_listener(std::string address, std::shared_ptr<ShutdownSignal> shutdown,
                                               ListenerTexts texts, AcceptFn on_accept) {
    auto ex = co_await asio::this_coro::executor;
    auto fail = [&](const std::string& msg) -> Result<Unit> {
        log_line(texts.error_prefix + msg);
        return make_error(ErrorCategory::Io, msg);
    };
    auto ep = listen_endpoint(address);
    if (!ep) co_return fail(ep.error().message);

    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    asio::error_code ec;
    acceptor->open(ep->protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(*ep, ec);
    if (!ec) acceptor->listen(128, ec);
    if (ec) co_return fail(ec.message());

    log_line(texts.listening + address);
    shutdown->on_close([ex, acceptor] {
        asio::post(ex, [acceptor] {
            asio::error_code ignored;
            acceptor->close(ignored);
        });
    });

    while (true) {
        tcp::socket sock(ex);
        co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
        if (shutdown->closed()) {
            asio::error_code ignored;
            acceptor->close(ignored);
            log_line(texts.stopped + address);
            co_return Unit{};
        }
        if (ec) {
            asio::error_code ignored;
            acceptor->close(ignored);
            co_return fail(ec.message());
        }
        on_accept(std::move(sock));
    }
}

}  // namespace corvane::client
