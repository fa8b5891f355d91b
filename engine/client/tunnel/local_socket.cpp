#include "client/tunnel/local_socket.h"

#include <sys/socket.h>

namespace corvane::client {

void set_nodelay(asio::ip::tcp::socket& s) {
    asio::error_code ec;
    s.set_option(asio::ip::tcp::no_delay(true), ec);
}

void close_abortively(asio::ip::tcp::socket& s) {
    // Set directly: Asio turns a linger it set itself off again when it destroys the socket.
    ::linger abort_on_close{1, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    // Not SHUT_WR: that would send a clean end first.
    ::shutdown(s.native_handle(), SHUT_RD);
}

}  // namespace corvane::client
