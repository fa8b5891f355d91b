// The client end: a connected UDP socket of its own per connection, and the handshake.
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "core/socket/socket_tuning.h"
#include "net/quic/connection_driver.h"

namespace corvane::quic {

using asio::ip::udp;

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor ex, udp::endpoint remote,
                                                             ClientSettings settings, std::chrono::milliseconds limit) {
    // The socket and the driver share this strand, so their handlers do not run at the same time.
    Strand strand = asio::make_strand(ex);
    auto sock = std::make_shared<udp::socket>(strand);
    std::error_code ec;
    // Captures ec by reference, so each message describes the most recent socket call.
    auto io_error = [&](const char* what) {
        return make_error(ErrorCategory::Io, std::string(what) + ": " + ec.message());
    };
    sock->open(remote.protocol(), ec);
    if (ec) co_return io_error("cannot open a UDP socket");
    if (settings.tune_udp_buffers) core::tune_udp_socket(sock->native_handle());
    (void)enable_udp_gro(sock->native_handle());
    // Port 0 lets the system pick a free port. A local_address of another family than the remote's
    // makes the bind fail.
    udp::endpoint source(remote.protocol(), 0);
    if (settings.local_address) source.address(*settings.local_address);
    sock->bind(source, ec);
    if (ec) co_return io_error("cannot bind a UDP socket");
    // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel delivers only
    // datagrams from that address. It also settles the local address, which after a wildcard bind
    // is unspecified until now, so local_endpoint is read afterwards.
    sock->connect(remote, ec);
    if (ec) co_return io_error("cannot connect the UDP socket");
    sock->non_blocking(true, ec);
    udp::endpoint local = sock->local_endpoint(ec);
    if (ec) co_return io_error("cannot read the local address");

    auto conn = std::make_shared<ConnectionDriver>(strand, false, sock, local, remote);
    auto init = conn->init_client(settings);
    if (!init) co_return init.error();
    // The handshake runs on the connection's strand while the caller waits, then the caller
    // resumes on its own executor.
    auto op = asio::co_spawn(strand, conn->run_client_handshake(conn, limit), asio::use_awaitable);
    auto done = co_await std::move(op);
    if (!done) co_return done.error();
    co_return std::shared_ptr<Connection>(conn);
}

}  // namespace corvane::quic
