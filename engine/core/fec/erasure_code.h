// Reed-Solomon parity over equal-length shards: a Cauchy matrix over GF(2^8), computed by
// ISA-L. Any k of a group's k data and m parity shards rebuild the rest. Parity row i depends
// only on k and i, so a receiver rebuilds from whichever parities arrived without knowing how
// many were sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::core::fec {

inline constexpr size_t kMaxDataShards = 64;
inline constexpr size_t kMaxParityShards = 8;

// Writes parity shards `first` .. `first + count - 1` of the k data shards, each `len` bytes.
void encode_parity(size_t k, size_t first, size_t count, const uint8_t* const* data, size_t len, uint8_t* const* out);

// Rebuilds data shards. `rows` names each of the k shards given in `shards`: a data index
// (< k) or a parity one (k + i). `lost` lists the data indices to write to `out`. False when
// the rows cannot rebuild them (a repeated row, say).
bool rebuild(size_t k, std::span<const uint8_t> rows, const uint8_t* const* shards, std::span<const uint8_t> lost,
             size_t len, uint8_t* const* out);

}  // namespace corvane::core::fec
