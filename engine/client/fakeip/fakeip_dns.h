#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "client/base/shutdown_signal.h"
#include "client/blocker/flight_blocker.h"
#include "client/fakeip/fakeip_table.h"
#include "core/result.h"

namespace corvane::client {

// Serves fake-address DNS on a loopback UDP address until `stop` closes (the result is then
// Unit), or fails with the error that ended it.
asio::awaitable<Result<Unit>> run_fakeip_dns(std::string address, std::shared_ptr<FakeIpTable> table,
                                             std::shared_ptr<FlightBlocker> blocker,
                                             std::shared_ptr<ShutdownSignal> stop);

}  // namespace corvane::client
