// Opening the TCP connection to a stream's target: take an address as it is or resolve a name
// without blocking, refuse addresses inside the relay's own networks, try the allowed ones in
// turn.
#pragma once
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/result.h"

namespace corvane::relay {

// No time limit of its own; the caller races it against one.
asio::awaitable<Result<asio::ip::tcp::socket>> connect_target(std::string host, uint16_t port,
                                                              bool allow_private);

// Target sockets get Nagle off and BBR where the kernel has it.
void tune_target_socket(asio::ip::tcp::socket& sock);

}  // namespace corvane::relay
