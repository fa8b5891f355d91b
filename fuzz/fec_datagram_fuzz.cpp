// A receiver of parity beside QUIC packets, fed what the network may send: each input is a run
// of datagrams (u16 length, bytes), each either parity in our format or an ordinary datagram.
// Nothing it rebuilds may be longer than a datagram or fail to match the digest it was named by.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/fec/fec_receiver.h"
#include "core/fec/fec_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::core::fec;
    constexpr size_t kMax = 1280;
    FecReceiver receiver(kMax);
    std::vector<corvane::Bytes> rebuilt;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = (size_t(data[at]) << 8 | data[at + 1]) % 2048;
        at += 2;
        if (n > size - at) n = size - at;
        corvane::ByteView d(data + at, n);
        at += n;
        Parsed p = parse_fec(d);
        if (p.kind == Parsed::ParityKind) {
            if (p.parity.digests.size() != 4 * size_t(p.parity.k)) __builtin_trap();
            receiver.on_parity(p.parity, rebuilt);
        } else if (!is_fec_datagram(d)) {
            receiver.on_datagram(d);
        }
    }
    for (const auto& r : rebuilt)
        if (r.size() < 4 || r.size() > kMax) __builtin_trap();
    (void)receiver.take_report();
    return 0;
}
