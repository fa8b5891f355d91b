// ChaCha20 keystream (RFC 8439 block function) as one continuing XOR stream.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::core {

class ChaCha20Stream {
public:
    ChaCha20Stream(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 12>& nonce,
                   uint32_t counter = 1);

    // XORs the next len bytes of keystream into data. Encrypts and decrypts
    // alike; call boundaries do not matter, only the total byte order does.
    void apply_keystream(uint8_t* data, size_t len) { apply_keystream(data, data, len); }
    void apply_keystream(std::span<uint8_t> buf) { apply_keystream(buf.data(), buf.size()); }
    // out = in XOR the next len bytes: decrypting while copying costs one pass, not two.
    // out may be in itself, or not overlap it at all.
    void apply_keystream(const uint8_t* in, uint8_t* out, size_t len);

private:
    // Block function input: constants, key, counter (word 12), nonce.
    uint32_t state_[16];
    // Keystream block in use; bytes from pos_ on are still unused.
    uint8_t block_[64];
    uint32_t pos_ = 64;
};

namespace detail {
// Block kernels this build has and this CPU can run, narrowest first. Each
// call does `batches` rounds of `blocks` blocks: out = in ^ keystream, with
// counters st[12], st[12]+1, ... (wrapping), and advances st[12] past them.
struct ChaCha20Kernel {
    const char* name;
    unsigned blocks;
    void (*run)(uint32_t st[16], const uint8_t* in, uint8_t* out, size_t batches);
};
std::span<const ChaCha20Kernel> chacha20_kernels();
}  // namespace detail

}  // namespace corvane::core
