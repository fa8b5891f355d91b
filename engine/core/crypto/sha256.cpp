/*
 * Hashes bytes in 64-byte blocks, with a portable block function and, on x86, a second one built
 * on the SHA instructions. The kernel list is built once, on first use, after probing the CPU, and
 * its last entry is the one compress calls. Input flows through update, which parks partial blocks
 * in buf_ and hands whole ones on directly; finalize then pads the tail and serialises the state.
 * Between updates buf_ holds at most 63 bytes, and finalize relies on that room for its marker
 * byte.
 */
#include "core/crypto/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define CORVANE_SHA_X86 1
#endif

namespace corvane::core {
namespace {

// Four constants at a time are fetched with _mm_load_si128, which needs an address aligned to 16
// bytes, so the alignment must stay.
alignas(64) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31; 0 would shift by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
    // The casts come before the shifts: a byte of 0x80 or more, promoted to int and shifted by 24,
    // would reach the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void blocks_portable(uint32_t h[8], const uint8_t* p, size_t count) {
    for (; count; --count, p += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kK[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

#ifdef CORVANE_SHA_X86
// SHA extensions: the state lives as (A,B,E,F) and (C,D,G,H), which is the
// layout the round instruction wants.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_shani(uint32_t h[8], const uint8_t* p,
                                                              size_t count) {
    // Reverses the bytes of each 32-bit lane, since message words are big-endian: bytes 01 02 03
    // 04 become 0x01020304.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
    // Names read from the highest lane down, so loading h[0..3] gives dcba. Swapping neighbours in
    // one half and reversing the other lets one alignr and one blend gather both registers.
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count; --count, p += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i w[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), bswap);
            } else {
                // W[t..t+3] from the four vectors before it.
                __m128i x = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                // Shifting by one word picks W[t-7..t-4]: at i = 4, t is 16 and the lanes are W[9]
                // to W[12].
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                w[i & 3] = _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
            }
            __m128i m = _mm_add_epi32(w[i & 3],
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * i)));
            // Each instruction runs two rounds on the low two lanes of m and returns the new ABEF,
            // while the old ABEF becomes the new CDGH. The variables therefore trade roles after
            // the first call and are back in place after the second, for which 0x0E brings down
            // the upper two lanes.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(m, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool cpu_has_sha() {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    // The blend needs SSE4.1, the byte shuffle and alignr need SSSE3; bit 29 of EBX reports the
    // SHA instructions themselves.
    return (b & (1u << 29)) && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}
#endif

struct KernelSet {
    detail::Sha256Kernel list[2];
    size_t count = 0;
};

const KernelSet& kernel_set() {
    static const KernelSet set = [] {
        KernelSet s;
        // Order matters: best_blocks takes the last entry, so a faster kernel goes after the
        // portable one, and list needs room for it.
        s.list[s.count++] = {"portable", blocks_portable};
#ifdef CORVANE_SHA_X86
        if (cpu_has_sha()) s.list[s.count++] = {"sha-ni", blocks_shani};
#endif
        return s;
    }();
    return set;
}

using BlockFn = void (*)(uint32_t*, const uint8_t*, size_t);

BlockFn best_blocks() {
    static const BlockFn fn = [] {
        const KernelSet& s = kernel_set();
        return s.list[s.count - 1].run;
    }();
    return fn;
}

}  // namespace

namespace detail {
std::span<const Sha256Kernel> sha256_kernels() {
    const KernelSet& s = kernel_set();
    return {s.list, s.count};
}
}  // namespace detail

Sha256::Sha256() { std::memcpy(h_, kInit, sizeof h_); }

void Sha256::compress(const uint8_t* blocks, size_t count) { best_blocks()(h_, blocks, count); }

void Sha256::update(ByteView data) {
    const uint8_t* p = data.data();
    size_t len = data.size();
    bit_len_ += uint64_t(len) * 8;
    if (buffered_) {
        // With 10 bytes held and 100 arriving, 54 complete the block and the other 46 are buffered
        // below.
        size_t take = std::min(len, sizeof buf_ - buffered_);
        std::memcpy(buf_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        len -= take;
        if (buffered_ < sizeof buf_) return;
        compress(buf_, 1);
        buffered_ = 0;
    }
    if (len >= 64) {
        compress(p, len / 64);
        p += len & ~size_t(63);
        len &= 63;
    }
    if (len) {
        std::memcpy(buf_, p, len);
        buffered_ = len;
    }
}

Digest Sha256::finalize() {
    const uint64_t bits = bit_len_;
    buf_[buffered_++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte message has 56 used after the marker and fits
    // one block; a 56-byte one has 57 and spills into a second.
    if (buffered_ > 56) {
        std::memset(buf_ + buffered_, 0, 64 - buffered_);
        compress(buf_, 1);
        buffered_ = 0;
    }
    std::memset(buf_ + buffered_, 0, 56 - buffered_);
    for (int i = 0; i < 8; ++i) buf_[56 + i] = uint8_t(bits >> (56 - 8 * i));
    compress(buf_, 1);
    buffered_ = 0;

    Digest out;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = uint8_t(h_[i] >> 24);
        out[4 * i + 1] = uint8_t(h_[i] >> 16);
        out[4 * i + 2] = uint8_t(h_[i] >> 8);
        out[4 * i + 3] = uint8_t(h_[i]);
    }
    return out;
}

Digest sha256(ByteView data) {
    Sha256 s;
    s.update(data);
    return s.finalize();
}

}  // namespace corvane::core
