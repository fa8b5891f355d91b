// The sealed frame reader. The input is read as frames (header, then payload), which are sealed
// and then damaged where the input's last bytes say; whatever the damage, the reader must give
// back exactly a prefix of the frames sealed, and nothing else.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/protocol/frame_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::core;
    static const AeadKey key{9, 9, 9};
    if (size < 3) return 0;
    // Last three bytes: where to flip (u16, modulo the wire length) and which bits.
    const size_t flip_at = size_t(data[size - 3]) << 8 | data[size - 2];
    const uint8_t flip_bits = data[size - 1];
    size -= 3;

    std::vector<Frame> frames;
    while (size >= kFrameHeaderLen) {
        const FrameHeader h = parse_frame_header(data);
        data += kFrameHeaderLen;
        size -= kFrameHeaderLen;
        const size_t n = h.length <= size ? h.length : size;
        frames.push_back(Frame{h.kind, h.stream_id, corvane::Bytes(data, data + n)});
        data += n;
        size -= n;
    }
    FrameSealer sealer(key);
    corvane::Bytes wire;
    for (const Frame& f : frames) sealer.seal_into(f, wire);
    if (!wire.empty()) wire[flip_at % wire.size()] ^= flip_bits;

    FrameOpener opener(key);
    const OpenedFrames got = open_frames(opener, corvane::ByteView(wire));
    if (got.frames.size() > frames.size()) __builtin_trap();
    for (size_t i = 0; i < got.frames.size(); ++i) {
        const Frame& a = got.frames[i];
        const Frame& b = frames[i];
        if (a.kind != b.kind || a.stream_id != b.stream_id || a.payload != b.payload) __builtin_trap();
    }
    // Undamaged, every frame comes back and nothing is left over.
    if (flip_bits == 0 && (got.failed || got.frames.size() != frames.size() || got.consumed != wire.size()))
        __builtin_trap();
    return 0;
}
