// What the loopback front ends need of a tier: a stream to host:port that carries one local
// connection. Both tiers implement it, so SOCKS5, HTTP, the tracker blocker and fake addresses
// behave the same whichever tier carries the traffic.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/base/reports.h"
#include "client/base/shutdown_signal.h"
#include "client/tunnel/http_body.h"
#include "core/bytes.h"

namespace corvane::client {

class TunnelStream {
public:
    virtual ~TunnelStream() = default;
    // Copies both ways between `client` and the stream until both directions have ended;
    // `initial` goes first. With `body`, only the rest of that request body is forwarded and
    // later client bytes are dropped. A failure in either direction resets both ends: the
    // local program never sees a failed transfer end cleanly. The socket's executor must be
    // the strand the caller runs on.
    virtual asio::awaitable<void> carry(asio::ip::tcp::socket client, Bytes initial,
                                        std::optional<RequestBodyFramer> body) = 0;
};

class Tunnel {
public:
    virtual ~Tunnel() = default;
    // A stream to host:port, or nullptr when none could be opened. `opened`, when set, may run
    // on any thread as soon as the stream is open, before this returns, so the front end can
    // answer the local program without another hand-off; a tier that does not call it leaves
    // the answer to the front end after the return.
    virtual asio::awaitable<std::unique_ptr<TunnelStream>> open(std::string host, uint16_t port,
                                                                 std::function<void()> opened) = 0;
    // The tier's figures; blocked_trackers is the front ends' and left at 0.
    virtual PoolStats stats() const = 0;
    // Only a tier that holds one connection it can replace does something.
    virtual void force_reconnect() = 0;
    // Starts the stop: the stop signal closes, and with it the front ends' listeners.
    virtual void stop() = 0;
    // Closed once stop() is called.
    virtual std::shared_ptr<ShutdownSignal> stop_signal() const = 0;
    // Ends once the tier has stopped and taken its leave of the relay.
    virtual asio::awaitable<void> wait_stopped() = 0;
};

}  // namespace corvane::client
