#include "relay/target_connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <vector>

#include "core/socket/socket_tuning.h"
#include "relay/async_util.h"
#include "relay/target_policy.h"

namespace corvane::relay {

asio::awaitable<Result<asio::ip::tcp::socket>> connect_target(std::string host, uint16_t port,
                                                              bool allow_private) {
    auto exec = co_await asio::this_coro::executor;
    if (host.empty()) co_return make_error(ErrorCategory::Protocol, "empty target host");
    // An OPEN may name an IPv6 literal in brackets, as a front end received it.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    std::vector<asio::ip::tcp::endpoint> candidates;
    // An address needs no lookup. The resolver would still pass it to its lookup thread, which
    // asks the kernel for the host's interfaces first: a thread hop and a query per stream open.
    asio::error_code not_literal;
    asio::ip::address literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
        candidates.emplace_back(literal, port);
    } else {
        asio::ip::tcp::resolver resolver(exec);
        auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_nothrow);
        if (rec) co_return make_error(ErrorCategory::Resolve, rec.message());
        for (const auto& entry : results) candidates.push_back(entry.endpoint());
    }

    bool refused_any = false;
    asio::error_code last = asio::error::host_not_found;
    for (const auto& ep : candidates) {
        if (!allow_private && !is_public_address(ep.address())) {
            refused_any = true;
            continue;
        }
        asio::ip::tcp::socket sock(exec);
        auto [cec] = co_await sock.async_connect(ep, use_nothrow);
        if (!cec) co_return sock;
        last = cec;
        // Timed out: the remaining addresses are not tried.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) break;
    }
    if (refused_any && last == asio::error::host_not_found)
        co_return make_error(ErrorCategory::Config, "target address not allowed");
    co_return make_error(ErrorCategory::Io, last.message());
}

void tune_target_socket(asio::ip::tcp::socket& sock) {
    int fd = sock.native_handle();
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    core::try_set_bbr(fd);
}

}  // namespace corvane::relay
