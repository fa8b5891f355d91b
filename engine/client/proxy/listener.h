// Accept loop shared by the loopback front ends: bind, log, accept until the shutdown signal.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "client/lib/shutdown_signal.h"
#include "core/result.h"

namespace corvane::client {

struct ListenerTexts {
    std::string error_prefix;    // "... error: " followed by the error
    std::string listening;       // followed by the address
    std::string stopped;         // followed by the address
};

using AcceptFn = std::function<void(asio::ip::tcp::socket)>;

asio::awaitable<Result<Unit>> run_tcp_listener(std::string address, std::shared_ptr<ShutdownSignal> shutdown,
                                               ListenerTexts texts, AcceptFn on_accept);

}  // namespace corvane::client
