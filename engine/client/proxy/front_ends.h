// The striped tier's loopback proxies: SOCKS5 and HTTP (CONNECT and plain requests).
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "client/blocker/flight_blocker.h"
#include "client/base/shutdown_signal.h"
#include "client/pool/carrier_pool.h"
#include "client/proxy/listen_socket.h"
#include "core/result.h"

namespace corvane::client {

asio::awaitable<Result<Unit>> run_socks5_proxy(ListenAddress address, std::shared_ptr<CarrierPool> pool,
                                               std::shared_ptr<FlightBlocker> blocker,
                                               std::shared_ptr<ShutdownSignal> shutdown);
asio::awaitable<Result<Unit>> run_http_proxy(ListenAddress address, std::shared_ptr<CarrierPool> pool,
                                             std::shared_ptr<FlightBlocker> blocker,
                                             std::shared_ptr<ShutdownSignal> shutdown);

asio::awaitable<void> handle_socks5(asio::ip::tcp::socket client, std::shared_ptr<CarrierPool> pool,
                                    std::shared_ptr<FlightBlocker> blocker);
asio::awaitable<void> handle_http(asio::ip::tcp::socket client, std::shared_ptr<CarrierPool> pool,
                                  std::shared_ptr<FlightBlocker> blocker);

}  // namespace corvane::client
