// Accept loop shared by the loopback front ends: bind, log, accept until the shutdown signal.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/base/shutdown_signal.h"
#include "client/proxy/listen_socket.h"
#include "core/result.h"

namespace corvane::client {

struct ListenerTexts {
    std::string error_prefix;    // "... error: " followed by the error
    std::string listening;       // followed by the address
    std::string stopped;         // followed by the address
};

using AcceptFn = std::function<void(asio::ip::tcp::socket)>;

// Runs handle(socket) for every accepted connection, detached, on the strand the listener
// accepted it onto.
template <class Handle>
AcceptFn spawn_per_connection(Handle handle) {
    return [handle](asio::ip::tcp::socket s) {
        auto strand = s.get_executor();
        asio::co_spawn(strand, handle(std::move(s)), asio::detached);
    };
}

// First pause after a failed accept (out of descriptors, say); it doubles up to the maximum
// and the listener keeps its port throughout.
inline constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(50);
inline constexpr auto kAcceptRetryMax = std::chrono::milliseconds(1000);

// Serves the socket bound at start when there is one, else binds the address itself. Each
// connection is accepted onto a strand of its own.
asio::awaitable<Result<Unit>> run_tcp_listener(ListenAddress address, std::shared_ptr<ShutdownSignal> shutdown,
                                               ListenerTexts texts, AcceptFn on_accept);

}  // namespace corvane::client
