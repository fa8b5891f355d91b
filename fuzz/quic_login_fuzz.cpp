// The relay's reading of the QUIC login and of a proxy stream's header, at every prefix length
// the network may deliver. The first byte picks which.
#include <cstddef>
#include <cstdint>

#include "core/protocol/quic_login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::core;
    if (size == 0) return 0;
    bool header = data[0] & 1;
    ++data;
    --size;
    for (size_t n : {size / 2, size}) {
        corvane::ByteView in(data, n);
        if (header) {
            StreamHeaderParse p = parse_stream_header(in);
            if (p.status == StreamHeaderParse::Done && p.consumed > n) __builtin_trap();
        } else {
            LoginParse p = parse_login(in);
            if (p.status == LoginParse::Done) login_mac_valid(p);
        }
    }
    return 0;
}
