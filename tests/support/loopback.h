// Plain loopback sockets for test servers and clients.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::testing {

// A listening socket on 127.0.0.1 with a port the system chose (written to port); throws when
// the system refuses.
int listen_loopback(uint16_t& port, int backlog = 128);
// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);

// Sends all `n` bytes; false when the peer is gone.
bool send_all(int fd, const uint8_t* p, size_t n);
// Reads exactly `n` bytes; false on end of stream, an error or the time-out.
bool read_exact(int fd, uint8_t* p, size_t n, std::chrono::milliseconds limit);

}  // namespace corvane::testing
