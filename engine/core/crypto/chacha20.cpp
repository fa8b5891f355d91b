/*
 * Produces ChaCha20 keystream and XORs it into data, with several block kernels that differ only
 * in how many blocks they compute at once. The stream object holds the sixteen input words and one
 * partly used block. A call first uses up that block, then gives whole batches to the widest
 * kernel the CPU supports, and last makes the tail in a scratch buffer. All kernels follow the
 * same contract, so the choice changes speed but not output. Word 12, the block counter, is the
 * only input word that changes after construction.
 */
#include "core/crypto/chacha20.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define CORVANE_CHACHA_X86 1
#endif

namespace corvane::core {
namespace {

// Built from single bytes, so it works at any alignment and on either byte order.
inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Both operands are loaded before the store, so out may equal in. The memcpy calls allow unaligned
// pointers, and the byte loop finishes the last n % 8 bytes.
inline void xor_into(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&b, ks + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
    }
    for (; i < n; ++i) out[i] = in[i] ^ ks[i];
}

// One quarter round and one double round, written once over the V_* operations
// that each kernel defines for its own word type.
#define CV_QR(a, b, c, d)             \
    a = V_ADD(a, b);                  \
    d = V_ROL16(V_XOR(d, a));         \
    c = V_ADD(c, d);                  \
    b = V_ROL12(V_XOR(b, c));         \
    a = V_ADD(a, b);                  \
    d = V_ROL8(V_XOR(d, a));          \
    c = V_ADD(c, d);                  \
    b = V_ROL7(V_XOR(b, c));

// The first four quarter rounds work on the columns of the 4x4 word matrix, the last four on its
// diagonals, such as 0, 5, 10, 15. Ten of these make the 20 rounds.
#define CV_DOUBLE_ROUND(x)               \
    CV_QR(x[0], x[4], x[8], x[12])       \
    CV_QR(x[1], x[5], x[9], x[13])       \
    CV_QR(x[2], x[6], x[10], x[14])      \
    CV_QR(x[3], x[7], x[11], x[15])      \
    CV_QR(x[0], x[5], x[10], x[15])      \
    CV_QR(x[1], x[6], x[11], x[12])      \
    CV_QR(x[2], x[7], x[8], x[13])       \
    CV_QR(x[3], x[4], x[9], x[14])

// ---- portable: one block per batch ----

#define V_ADD(a, b) ((a) + (b))
#define V_XOR(a, b) ((a) ^ (b))
// n must lie in 1..31, as a shift by 32 is undefined. Arguments are evaluated more than once, so
// they must have no side effects.
#define V_ROL(v, n) (((v) << (n)) | ((v) >> (32 - (n))))
#define V_ROL16(v) V_ROL(v, 16)
#define V_ROL12(v) V_ROL(v, 12)
#define V_ROL8(v) V_ROL(v, 8)
#define V_ROL7(v) V_ROL(v, 7)

// Reference form of the kernel contract: s holds the input words, x is the working copy that the
// rounds scramble. The other kernels must give the same bytes for the same counters.
void kernel_portable(uint32_t st[16], const uint8_t* in, uint8_t* out, size_t batches) {
    uint32_t s[16];
    std::memcpy(s, st, sizeof s);
    for (; batches; --batches, in += 64, out += 64) {
        uint32_t x[16];
        std::memcpy(x, s, sizeof x);
        for (int r = 0; r < 10; ++r) {
            CV_DOUBLE_ROUND(x)
        }
        // Adding the input words back makes the block function one-way; without it the rounds
        // could be run backwards to the key. Each input word is read before its output is written,
        // so working in place is fine.
        for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, load_le32(in + 4 * i) ^ (x[i] + s[i]));
        ++s[12];
    }
    // Only the counter goes back to the caller; the rounds never touch s, so the other words are
    // unchanged.
    st[12] = s[12];
}

#undef V_ADD
#undef V_XOR
#undef V_ROL
#undef V_ROL16
#undef V_ROL12
#undef V_ROL8
#undef V_ROL7

#ifdef CORVANE_CHACHA_X86

// The vector kernels keep word i of every block in vector x[i] (one block per
// 32-bit lane) and transpose back to block order only for the final XOR.

// ---- SSE2: 4 blocks ----

#define V_ADD(a, b) _mm_add_epi32(a, b)
#define V_XOR(a, b) _mm_xor_si128(a, b)
#define V_ROL(v, n) _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - (n)))
#define V_ROL16(v) V_ROL(v, 16)
#define V_ROL12(v) V_ROL(v, 12)
#define V_ROL8(v) V_ROL(v, 8)
#define V_ROL7(v) V_ROL(v, 7)

// Computes four blocks side by side, 256 bytes per batch. No alignment is needed for in or out.
void kernel_sse2(uint32_t st[16], const uint8_t* in, uint8_t* out, size_t batches) {
    uint32_t s[16];
    std::memcpy(s, st, sizeof s);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    for (; batches; --batches, in += 256, out += 256) {
        __m128i x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = _mm_set1_epi32(int(s[i]));
        // Gives each lane its own counter: with s[12] = 5 the lanes hold 5, 6, 7, 8. The addition
        // wraps within its lane and never carries into the nonce words. The vector is kept in ctr
        // because the rounds overwrite x[12], and the final addition needs the starting values.
        const __m128i ctr = _mm_add_epi32(x[12], lanes);
        x[12] = ctr;
        for (int r = 0; r < 10; ++r) {
            CV_DOUBLE_ROUND(x)
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            x[i] = _mm_add_epi32(x[i], i == 12 ? ctr : _mm_set1_epi32(int(s[i])));
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            // Transposes four words of four blocks. If a, b, c, d are the vectors for words 4g to
            // 4g+3, t0 is a0 b0 a1 b1 and t2 is c0 d0 c1 d1. Joining their low halves gives a0 b0
            // c0 d0, which is block 0, and their high halves give block 1. t1 and t3 give blocks 2
            // and 3 in the same way.
            __m128i t0 = _mm_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
            __m128i t1 = _mm_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
            __m128i t2 = _mm_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
            __m128i t3 = _mm_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
            __m128i v[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2),
                            _mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3)};
#pragma GCC unroll 4
            for (int m = 0; m < 4; ++m) {
                // Block m starts at 64 * m and word group g lies 16 * g into it: m = 3, g = 2
                // gives 224, where words 8 to 11 of block 3 belong.
                const size_t off = 64 * m + 16 * g;
                __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), _mm_xor_si128(d, v[m]));
            }
        }
        s[12] += 4;
    }
    st[12] = s[12];
}

#undef V_ADD
#undef V_XOR
#undef V_ROL
#undef V_ROL16
#undef V_ROL12
#undef V_ROL8
#undef V_ROL7

// ---- AVX2: 8 blocks ----

#define V_ADD(a, b) _mm256_add_epi32(a, b)
#define V_XOR(a, b) _mm256_xor_si256(a, b)
// Rotations by whole bytes are a single shuffle here; 12 and 7 bits still need two shifts and an
// OR. The macros refer to the local names rot16 and rot8, so they only work inside a function that
// defines both.
#define V_ROL16(v) _mm256_shuffle_epi8(v, rot16)
#define V_ROL12(v) _mm256_or_si256(_mm256_slli_epi32(v, 12), _mm256_srli_epi32(v, 20))
#define V_ROL8(v) _mm256_shuffle_epi8(v, rot8)
#define V_ROL7(v) _mm256_or_si256(_mm256_slli_epi32(v, 7), _mm256_srli_epi32(v, 25))

// The attribute lets this one function use AVX2 while the rest of the file is built for the
// baseline CPU. It must only be called where AVX2 is present, which kernels() checks before
// listing it.
__attribute__((target("avx2"))) void kernel_avx2(uint32_t st[16], const uint8_t* in,
                                                 uint8_t* out, size_t batches) {
    uint32_t s[16];
    std::memcpy(s, st, sizeof s);
    // Entry i names the source byte for result byte i. Lanes are little-endian, so 2, 3, 0, 1
    // swaps the two halves of each word.
    const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                           2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    // Byte 3, the highest, moves to the bottom and the others move up one place, which is a left
    // rotation by 8.
    const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                                          3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (; batches; --batches, in += 512, out += 512) {
        __m256i x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(int(s[i]));
        const __m256i ctr = _mm256_add_epi32(x[12], lanes);
        x[12] = ctr;
        for (int r = 0; r < 10; ++r) {
            CV_DOUBLE_ROUND(x)
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            x[i] = _mm256_add_epi32(x[i], i == 12 ? ctr : _mm256_set1_epi32(int(s[i])));
        // In each 128-bit lane k, v[g][m] ends up holding words 4g..4g+3 of block 4k+m.
        __m256i v[4][4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            __m256i t0 = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
            __m256i t1 = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
            __m256i t2 = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
            __m256i t3 = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
            v[g][0] = _mm256_unpacklo_epi64(t0, t2);
            v[g][1] = _mm256_unpackhi_epi64(t0, t2);
            v[g][2] = _mm256_unpacklo_epi64(t1, t3);
            v[g][3] = _mm256_unpackhi_epi64(t1, t3);
        }
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            // The unpack instructions stay within 128-bit lanes, so each v[g][m] holds pieces of
            // blocks m and m+4. Selector 0x20 joins the two low lanes, 0x31 the two high ones.
            const __m256i out_parts[4] = {
                _mm256_permute2x128_si256(v[0][m], v[1][m], 0x20),  // block m, bytes 0..31
                _mm256_permute2x128_si256(v[2][m], v[3][m], 0x20),  // block m, bytes 32..63
                _mm256_permute2x128_si256(v[0][m], v[1][m], 0x31),  // block m+4, bytes 0..31
                _mm256_permute2x128_si256(v[2][m], v[3][m], 0x31),  // block m+4, bytes 32..63
            };
            const size_t offs[4] = {size_t(64 * m), size_t(64 * m + 32), size_t(64 * (m + 4)),
                                    size_t(64 * (m + 4) + 32)};
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + offs[j]));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + offs[j]),
                                    _mm256_xor_si256(d, out_parts[j]));
            }
        }
        s[12] += 8;
    }
    st[12] = s[12];
}

#undef V_ADD
#undef V_XOR
#undef V_ROL16
#undef V_ROL12
#undef V_ROL8
#undef V_ROL7

// ---- AVX-512: 16 blocks ----

#define V_ADD(a, b) _mm512_add_epi32(a, b)
#define V_XOR(a, b) _mm512_xor_si512(a, b)
// AVX-512F has a rotate instruction for 32-bit lanes, so no shuffle masks or shift pairs are
// needed.
#define V_ROL16(v) _mm512_rol_epi32(v, 16)
#define V_ROL12(v) _mm512_rol_epi32(v, 12)
#define V_ROL8(v) _mm512_rol_epi32(v, 8)
#define V_ROL7(v) _mm512_rol_epi32(v, 7)

// GCC 12 flags the deliberately undefined pass-through operand inside the
// rotate intrinsic as maybe-uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void kernel_avx512(uint32_t st[16], const uint8_t* in,
                                                      uint8_t* out, size_t batches) {
    // Same scheme as the narrower kernels with sixteen lanes, so a batch is 1024 bytes and covers
    // sixteen counters.
    uint32_t s[16];
    std::memcpy(s, st, sizeof s);
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (; batches; --batches, in += 1024, out += 1024) {
        __m512i x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(int(s[i]));
        const __m512i ctr = _mm512_add_epi32(x[12], lanes);
        x[12] = ctr;
        for (int r = 0; r < 10; ++r) {
            CV_DOUBLE_ROUND(x)
        }
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            x[i] = _mm512_add_epi32(x[i], i == 12 ? ctr : _mm512_set1_epi32(int(s[i])));
        // In each 128-bit lane k, v[g][m] ends up holding words 4g..4g+3 of block 4k+m.
        __m512i v[4][4];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
            __m512i t1 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
            __m512i t2 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
            __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
            v[g][0] = _mm512_unpacklo_epi64(t0, t2);
            v[g][1] = _mm512_unpackhi_epi64(t0, t2);
            v[g][2] = _mm512_unpacklo_epi64(t1, t3);
            v[g][3] = _mm512_unpackhi_epi64(t1, t3);
        }
        // Regroup 128-bit lanes so that one vector is one whole block.
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
            // Selector 0x44 takes lanes 0 and 1 of both operands, 0xEE lanes 2 and 3. In the next
            // step 0x88 picks lanes 0 and 2, and 0xDD lanes 1 and 3. So blk[0] gathers lane 0 of
            // v[0][m] to v[3][m], which are the 64 bytes of block m in order.
            __m512i u0 = _mm512_shuffle_i32x4(v[0][m], v[1][m], 0x44);
            __m512i u1 = _mm512_shuffle_i32x4(v[0][m], v[1][m], 0xEE);
            __m512i u2 = _mm512_shuffle_i32x4(v[2][m], v[3][m], 0x44);
            __m512i u3 = _mm512_shuffle_i32x4(v[2][m], v[3][m], 0xEE);
            const __m512i blk[4] = {
                _mm512_shuffle_i32x4(u0, u2, 0x88),  // block m
                _mm512_shuffle_i32x4(u0, u2, 0xDD),  // block m+4
                _mm512_shuffle_i32x4(u1, u3, 0x88),  // block m+8
                _mm512_shuffle_i32x4(u1, u3, 0xDD),  // block m+12
            };
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                // blk[k] is block 4k + m: k = 2, m = 1 is block 9, at offset 576.
                const size_t off = size_t(64 * (4 * k + m));
                __m512i d = _mm512_loadu_si512(in + off);
                _mm512_storeu_si512(out + off, _mm512_xor_si512(d, blk[k]));
            }
        }
        s[12] += 16;
    }
    st[12] = s[12];
}
#pragma GCC diagnostic pop

#undef V_ADD
#undef V_XOR
#undef V_ROL16
#undef V_ROL12
#undef V_ROL8
#undef V_ROL7

#endif  // CORVANE_CHACHA_X86

#undef CV_QR
#undef CV_DOUBLE_ROUND

// Must be at least the blocks value of the widest kernel, because it sizes both the zero input and
// the scratch buffer that take one full batch in apply_keystream.
constexpr unsigned kMaxBlocks = 16;
alignas(64) const uint8_t kZeros[kMaxBlocks * 64] = {};

// The array has room for exactly the four kernels below; adding another means enlarging it.
struct KernelSet {
    detail::ChaCha20Kernel list[4];
    size_t count = 0;
};

// Built on the first call and constant afterwards; C++ makes this initialisation thread-safe.
// Entries must be added from narrowest to widest, since apply_keystream takes the first for single
// blocks and the last as the wide one.
const KernelSet& kernels() {
    static const KernelSet set = [] {
        KernelSet s;
        s.list[s.count++] = {"portable", 1, kernel_portable};
#ifdef CORVANE_CHACHA_X86
        // Needs no CPU check, as SSE2 is part of every x86-64 processor.
        s.list[s.count++] = {"sse2", 4, kernel_sse2};
        if (__builtin_cpu_supports("avx2")) s.list[s.count++] = {"avx2", 8, kernel_avx2};
        if (__builtin_cpu_supports("avx512f")) s.list[s.count++] = {"avx512", 16, kernel_avx512};
#endif
        return s;
    }();
    return set;
}

}  // namespace

namespace detail {
// The span points into the static set, so it stays valid while the program runs.
std::span<const ChaCha20Kernel> chacha20_kernels() {
    const KernelSet& s = kernels();
    return {s.list, s.count};
}
}  // namespace detail

ChaCha20Stream::ChaCha20Stream(const std::array<uint8_t, 32>& key,
                               const std::array<uint8_t, 12>& nonce, uint32_t counter) {
    state_[0] = 0x61707865;  // "expand 32-byte k"
    state_[1] = 0x3320646e;
    state_[2] = 0x79622d32;
    state_[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) state_[4 + i] = load_le32(key.data() + 4 * i);
    state_[12] = counter;
    for (int i = 0; i < 3; ++i) state_[13 + i] = load_le32(nonce.data() + 4 * i);
    // pos_ starts at 64, meaning nothing is buffered, so these zeros are never used as keystream.
    std::memset(block_, 0, sizeof block_);
}

void ChaCha20Stream::apply_keystream(const uint8_t* in, uint8_t* out, size_t len) {
    // Finish the block an earlier call left open, so that split calls give the same bytes as one
    // long call. With pos_ = 60 and len = 100, 4 bytes are taken here and 96 remain.
    if (pos_ < 64) {
        const size_t n = len < 64 - pos_ ? len : 64 - pos_;
        xor_into(out, in, block_ + pos_, n);
        pos_ += uint32_t(n);
        in += n;
        out += n;
        len -= n;
    }
    if (len == 0) return;

    const KernelSet& ks = kernels();
    const detail::ChaCha20Kernel& wide = ks.list[ks.count - 1];
    const size_t batch_bytes = size_t(wide.blocks) * 64;
    if (len >= batch_bytes) {
        const size_t batches = len / batch_bytes;
        // Whole batches go straight from in to out, and the kernel moves the counter itself.
        wide.run(state_, in, out, batches);
        in += batches * batch_bytes;
        out += batches * batch_bytes;
        len -= batches * batch_bytes;
        if (len == 0) return;
    }

    // Less than one wide batch is left: make its keystream into a scratch
    // buffer and keep the last, partly used block for the next call. A vector
    // batch costs about the same whatever its width, so the widest kernel is
    // the cheapest for anything above one block.
    const size_t blocks = (len + 63) / 64;
    // blocks never exceeds wide.blocks, since len is now below one batch, so one run is enough.
    const detail::ChaCha20Kernel* k = blocks == 1 ? &ks.list[0] : &wide;
    alignas(64) uint8_t stream[kMaxBlocks * 64];
    // The wide kernel advances the counter by its full width, though only some of those blocks are
    // used. For 96 bytes, blocks is 2, so the counter must end 2 higher, not 16; otherwise the
    // next call would skip keystream.
    const uint32_t counter = state_[12];
    k->run(state_, kZeros, stream, 1);
    state_[12] = counter + uint32_t(blocks);
    xor_into(out, in, stream, len);
    const size_t rest = len % 64;
    // When the tail ends on a block boundary, pos_ is still 64 and nothing is kept. After a
    // 76-byte tail, rest is 12: the second block is saved and the next call starts at its byte 12.
    if (rest) {
        std::memcpy(block_, stream + (blocks - 1) * 64, 64);
        pos_ = uint32_t(rest);
    }
}

}  // namespace corvane::core
