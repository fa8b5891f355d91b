// SHA-256 (FIPS 180-4), incremental and one-shot.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"

namespace corvane::core {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(ByteView data);
    // Pads and returns the digest; the hasher is spent afterwards.
    Digest finalize();

private:
    // Whole 64-byte blocks, read straight from the caller's memory.
    void compress(const uint8_t* blocks, size_t count);

    uint32_t h_[8];
    uint8_t buf_[64];
    size_t buffered_ = 0;
    uint64_t bit_len_ = 0;
};

Digest sha256(ByteView data);

namespace detail {
// Block functions this build has and this CPU can run, portable one first.
// Exposed so tests can hold every one of them to the same vectors.
struct Sha256Kernel {
    const char* name;
    void (*run)(uint32_t h[8], const uint8_t* blocks, size_t count);
};
std::span<const Sha256Kernel> sha256_kernels();
}  // namespace detail

}  // namespace corvane::core
