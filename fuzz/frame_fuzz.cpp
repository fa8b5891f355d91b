// Frame decoding as a carrier reader meets it: header, payload, data decode, OPEN payload.
#include <cstddef>
#include <cstdint>

#include "core/protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::core;
    while (size >= kFrameHeaderLen) {
        FrameHeader h = parse_frame_header(data);
        data += kFrameHeaderLen;
        size -= kFrameHeaderLen;
        size_t n = h.length <= size ? h.length : size;
        Frame f{h.kind, h.stream_id, corvane::Bytes(data, data + n)};
        data += n;
        size -= n;
        (void)decode_seq_data(f);
        if (f.kind == kOpen) (void)parse_open_payload(corvane::ByteView(f.payload));
    }
    return 0;
}
