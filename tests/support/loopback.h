// Plain loopback sockets for test servers and clients.
#pragma once
#include <cstdint>

namespace corvane::testing {

// A listening socket on 127.0.0.1 with a port the system chose (written to port); throws when
// the system refuses.
int listen_loopback(uint16_t& port, int backlog = 128);
// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);

}  // namespace corvane::testing
