// Byte buffers and big-endian field access for the wire formats.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The view does not own the characters, so the string behind it must outlive it.
inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline void put_u16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void put_u32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
inline void put_u64(Bytes& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
inline uint16_t get_u16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// The casts come first because a byte of 0x80 or more, promoted to int, would be shifted into the
// sign bit.
inline uint32_t get_u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Overwrites four existing bytes, where put_u32 appends: 0x01020304 becomes 01 02 03 04.
inline void set_u32(uint8_t* p, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) *p++ = uint8_t(v >> s);
}
// Needs eight readable bytes at p, high half first.
inline uint64_t get_u64(const uint8_t* p) {
    return (uint64_t(get_u32(p)) << 32) | get_u32(p + 4);
}

}  // namespace corvane
