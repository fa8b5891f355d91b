// The relay's reading of a client hello, at every prefix length the network may deliver.
#include <cstddef>
#include <cstdint>

#include "core/protocol/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::core;
    for (size_t n : {size / 2, size}) {
        HelloParse p = parse_client_hello(corvane::ByteView(data, n));
        if (p.status == HelloParse::Done && p.consumed > n) __builtin_trap();
    }
    return 0;
}
