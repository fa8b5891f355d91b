/*
 * Runs one accept loop from binding to shutdown. It takes over the descriptor of a ListenSocket,
 * accepts each connection onto a fresh strand and passes it to the callback. A failed accept only
 * pauses the loop; the shutdown signal ends it by closing the acceptor.
 */
#include "client/proxy/listener.h"

#include <fcntl.h>

#include <asio/redirect_error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/base/async_sleep.h"
#include "client/base/log.h"

namespace corvane::client {

using tcp = asio::ip::tcp;

asio::awaitable<Result<Unit>> run_tcp_listener(ListenAddress listen, std::shared_ptr<ShutdownSignal> shutdown,
                                               ListenerTexts texts, AcceptFn on_accept) {
    auto ex = co_await asio::this_coro::executor;
    const std::string& address = listen.text;
    auto fail = [&](const std::string& msg) -> Result<Unit> {
        log_line(texts.error_prefix + msg);
        return make_error(ErrorCategory::Io, msg);
    };
    std::shared_ptr<ListenSocket> bound = listen.bound;
    if (!bound) {
        auto made = ListenSocket::bind(address);
        if (!made) co_return fail(made.error().message);
        bound = *made;
    }
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    asio::error_code ec;
    // release() empties the ListenSocket, so one bound socket can serve a single run.
    acceptor->assign(bound->is_ipv6() ? tcp::v6() : tcp::v4(), bound->release(), ec);
    if (ec) co_return fail(ec.message());

    log_line(texts.listening + address);
    // The hook holds its own references because it may fire after this coroutine has ended. The
    // close is posted to the listener's executor, and it wakes a pending accept with an error.
    shutdown->on_close([ex, acceptor] {
        asio::post(ex, [acceptor] {
            asio::error_code ignored;
            acceptor->close(ignored);
        });
    });

    auto retry = kAcceptRetryFirst;
    bool failing = false;
    while (true) {
        tcp::socket sock(asio::make_strand(ex));
        co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
        // Checked before `ec`, because the closing acceptor reports an error that must count as a
        // stop, not as a failure to retry.
        if (shutdown->closed()) {
            asio::error_code ignored;
            acceptor->close(ignored);
            log_line(texts.stopped + address);
            co_return Unit{};
        }
        if (ec) {
            // Usually out of descriptors: keep the port, wait for some to be freed, try again.
            // One line per run of failures.
            if (!failing) log_line(texts.error_prefix + ec.message());
            failing = true;
            co_await sleep_for(retry);
            // Pauses run 50, 100, 200, 400, 800, then 1000 ms; a successful accept resets them.
            retry = std::min<std::chrono::milliseconds>(retry * 2, kAcceptRetryMax);
            continue;
        }
        failing = false;
        retry = kAcceptRetryFirst;
        ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);  // never inherited by a child process
        on_accept(std::move(sock));
    }
}

}  // namespace corvane::client
