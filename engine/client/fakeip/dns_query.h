// Answers one DNS query with a fake address (A), an empty answer (other types) or a name
// error (names the blocker refuses). Pure: bytes in, bytes out.
#pragma once
#include <optional>

#include "client/blocker/flight_blocker.h"
#include "client/fakeip/fakeip_table.h"
#include "core/bytes.h"

namespace corvane::client {

inline constexpr uint32_t kFakeIpTtlSeconds = 5;
inline constexpr size_t kDnsDatagramMax = 1500;

// nullopt: the query gets no answer at all (malformed, no question, compression, bad UTF-8).
std::optional<Bytes> handle_dns_query(ByteView query, FakeIpTable& table, FlightBlocker& blocker);

}  // namespace corvane::client
