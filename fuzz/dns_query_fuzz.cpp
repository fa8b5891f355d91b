// The fake-address DNS server's answer to any datagram.
#include <cstddef>
#include <cstdint>

#include "client/fakeip/dns_query.h"

// Handles each input as one datagram and traps on a reply over kDnsDatagramMax; table and blocker
// are static, so state carries between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::client;
    static FakeIpTable table;
    static FlightBlocker blocker(true);
    auto reply = handle_dns_query(corvane::ByteView(data, size), table, blocker);
    if (reply && reply->size() > kDnsDatagramMax) __builtin_trap();
    return 0;
}
