/*
 * Turns a HOST:PORT text into a TCP endpoint. resolve_server first tries parse_literal_endpoint,
 * which needs no lookup, and otherwise runs resolve_blocking on a job thread and awaits its
 * result. Failures come back as Resolve errors.
 */
#include "client/base/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "client/base/blocking_job.h"
#include "client/base/split_host_port.h"

namespace corvane::client {

std::optional<asio::ip::tcp::endpoint> parse_literal_endpoint(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    // Strips the brackets: "[::1]:443" leaves host "::1" and port text "443".
    if (bracketed) host = host.substr(1, host.size() - 2);
    // Five digits at most keeps the sum below from overflowing: it can reach 99999, which the
    // range test then refuses.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + unsigned(c - '0');
    }
    if (port > 65535) return std::nullopt;
    asio::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    // An IPv6 address without brackets is refused, since its last group could be mistaken for the
    // port.
    if (ec || (addr.is_v6() && !bracketed)) return std::nullopt;
    return asio::ip::tcp::endpoint(addr, uint16_t(port));
}

Result<asio::ip::tcp::endpoint> resolve_blocking(const std::string& address) {
    HostPort hp = split_host_port(address, 0);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    std::string port = std::to_string(hp.port);
    int rc = getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        // These two codes mean no such name or no address for it and share one fixed text; other
        // failures carry the resolver's own words.
        if (rc == EAI_NONAME || rc == EAI_NODATA) return make_error(ErrorCategory::Resolve, std::string(kErrCouldNotResolve));
        return make_error(ErrorCategory::Resolve, gai_strerror(rc));
    }
    std::optional<asio::ip::tcp::endpoint> ep;
    // The first IPv4 or IPv6 result wins, in the order getaddrinfo returned them; later ones are
    // not kept as fallbacks.
    for (addrinfo* ai = res; ai && !ep; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            asio::ip::tcp::endpoint e;
            // The socket address already holds the port, as it was passed to getaddrinfo. The
            // endpoint's storage fits either family, which is why the family is tested first.
            std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
            ep = e;
        }
    }
    freeaddrinfo(res);
    if (!ep) return make_error(ErrorCategory::Resolve, std::string(kErrCouldNotResolve));
    return *ep;
}

asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_server(std::string address,
                                                                std::shared_ptr<void> keepalive) {
    if (auto literal = parse_literal_endpoint(address)) co_return *literal;
    // The lookup may block for long: it runs on a job thread so the executor never waits.
    auto lookup = [address = std::move(address)]() -> Result<asio::ip::tcp::endpoint> {
        // The job thread calls this function with no handler of its own, so an exception leaving
        // it would end the process.
        try {
            return resolve_blocking(address);
        } catch (...) {
            return make_error(ErrorCategory::Resolve, std::string(kErrDnsThreadDropped));
        }
    };
    co_return co_await run_blocking<Result<asio::ip::tcp::endpoint>>(std::move(lookup), std::move(keepalive));
}

}  // namespace corvane::client
