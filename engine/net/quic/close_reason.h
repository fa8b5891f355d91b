// Display text for why the peer closed a connection.
#pragma once
#include <ngtcp2/ngtcp2.h>

#include <string>

namespace corvane::quic {

// "application close 3: login refused", "idle time-out", "peer refused the TLS handshake:
// alert 42 (Bad certificate)", "transport error 0xa".
std::string describe_close(const ngtcp2_connection_close_error& e);

}  // namespace corvane::quic
