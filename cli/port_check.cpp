/*
 * Tries a loopback port by listening on it for a moment, then closes the socket, so the answer
 * holds for that moment and the port is not reserved.
 */
#include "port_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

corvane::Result<corvane::Unit> check_port_free(uint16_t port, const std::string& what) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return corvane::Unit{};  // nothing to learn here; the engine reports its own failure
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // With address reuse on, bind() can succeed where listen() still fails with EADDRINUSE, so
    // both are tried.
    if (rc == 0) rc = ::listen(fd, 1);
    // close() may change errno, so it is kept first.
    int err = errno;
    ::close(fd);
    if (rc == 0) return corvane::Unit{};
    std::string reason = err == EADDRINUSE ? "already in use" : std::strerror(err);
    return corvane::make_error(corvane::ErrorCategory::Config,
                               what + " port 127.0.0.1:" + std::to_string(port) + " is " +
                                   (err == EADDRINUSE ? reason : "not usable: " + reason));
}
