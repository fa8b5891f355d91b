// The loopback front ends, one set for both tiers: SOCKS5, HTTP (CONNECT and plain requests)
// and the fake-address DNS, with the tracker blocker in front of the tunnel.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "client/blocker/flight_blocker.h"
#include "client/fakeip/fakeip_table.h"
#include "client/proxy/listen_socket.h"
#include "client/proxy/listener.h"
#include "client/tunnel/tunnel.h"

namespace corvane::client {

struct FrontEndContext {
    std::shared_ptr<Tunnel> tunnel;
    std::shared_ptr<FlightBlocker> blocker;
    // Names handed out by the DNS front end; its addresses are turned back into names.
    std::shared_ptr<FakeIpTable> fakeip;
    // A local connection that has not completed its request by then is closed.
    std::chrono::milliseconds request_timeout{30'000};
};

// Where to listen; an empty text means no such front end.
struct FrontEndAddresses {
    ListenAddress socks{""};
    ListenAddress http{""};
    std::string dns;
};

// The tier's log lines for its listeners.
struct FrontEndTexts {
    ListenerTexts socks;
    ListenerTexts http;
    std::string dns_error;  // followed by the error
};

// One local connection, from its request to the end of its stream.
asio::awaitable<void> handle_socks5(asio::ip::tcp::socket client, std::shared_ptr<const FrontEndContext> ctx);
asio::awaitable<void> handle_http(asio::ip::tcp::socket client, std::shared_ptr<const FrontEndContext> ctx);

// Serves every front end with an address until the tunnel's stop signal closes; ends once
// all of them have ended.
asio::awaitable<void> run_front_ends(FrontEndAddresses at, FrontEndTexts texts, FrontEndContext ctx);

}  // namespace corvane::client
