#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "client/blocker/flight_blocker.h"
#include "client/fakeip/fakeip_table.h"
#include "core/result.h"

namespace corvane::client {

// Serves fake-address DNS on a loopback UDP address; completes only with an error.
asio::awaitable<Error> run_fakeip_dns(std::string address, std::shared_ptr<FakeIpTable> table,
                                      std::shared_ptr<FlightBlocker> blocker);

}  // namespace corvane::client
