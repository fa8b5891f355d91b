// The SOCKS5 request reader driven with exact-length reads, as the front end drives it.
#include <cstddef>
#include <cstdint>

#include "client/proxy/socks5_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using corvane::client::Socks5Handshake;
    Socks5Handshake hs;
    size_t at = 0;
    while (at + hs.wanted() <= size) {
        size_t n = hs.wanted();
        auto a = hs.feed(corvane::ByteView(data + at, n));
        at += n;
        if (a != Socks5Handshake::Action::ReadMore && a != Socks5Handshake::Action::SendMethodSelection) break;
    }
    return 0;
}
