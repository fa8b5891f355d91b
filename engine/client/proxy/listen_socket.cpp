/*
 * Opens a listening socket ahead of the event loop that will serve it. bind() keeps only the raw
 * descriptor, which the object owns until release() passes it on; if nobody takes it, the
 * destructor closes it.
 */
#include "client/proxy/listen_socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "client/base/resolve.h"

namespace corvane::client {

using tcp = asio::ip::tcp;

Result<std::shared_ptr<ListenSocket>> ListenSocket::bind(const std::string& address) {
    Result<tcp::endpoint> ep = make_error(ErrorCategory::Io, "no address");
    if (auto literal = parse_literal_endpoint(address))
        ep = *literal;
    else
        ep = resolve_blocking(address);
    if (!ep) return ep.error();
    // A throwaway context: release() detaches the descriptor before both objects are destroyed. On
    // an error return the acceptor closes it.
    asio::io_context io;
    tcp::acceptor acceptor(io);
    asio::error_code ec;
    acceptor.open(ep->protocol(), ec);
    // Address reuse has to be set before bind to have an effect.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(*ep, ec);
    // A browser opening a page, or a burst of connections, must not meet SYN drops.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error(ErrorCategory::Io, ec.message());
    int fd = acceptor.release(ec);
    if (ec) return make_error(ErrorCategory::Io, ec.message());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::shared_ptr<ListenSocket>(new ListenSocket(fd, ep->protocol() == tcp::v6()));
}

ListenSocket::~ListenSocket() {
    if (fd_ >= 0) ::close(fd_);
}

int ListenSocket::release() { return std::exchange(fd_, -1); }

}  // namespace corvane::client
