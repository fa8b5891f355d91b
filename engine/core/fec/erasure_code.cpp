#include "core/fec/erasure_code.h"

#include <isa-l.h>

#include <algorithm>
#include <array>
#include <vector>

namespace corvane::core::fec {
namespace {

constexpr size_t kMaxRows = kMaxDataShards + kMaxParityShards;

// Rows 0..k-1 are the identity, row k+i the coefficients of parity i.
std::vector<uint8_t> cauchy_rows(size_t k, size_t rows) {
    std::vector<uint8_t> a(rows * k);
    gf_gen_cauchy1_matrix(a.data(), int(rows), int(k));
    return a;
}

}  // namespace

void encode_parity(size_t k, size_t first, size_t count, const uint8_t* const* data, size_t len, uint8_t* const* out) {
    if (k == 0 || count == 0 || len == 0) return;
    auto a = cauchy_rows(k, k + first + count);
    std::vector<uint8_t> tables(32 * k * count);
    ec_init_tables(int(k), int(count), a.data() + (k + first) * k, tables.data());
    ec_encode_data(int(len), int(k), int(count), tables.data(), const_cast<uint8_t**>(data),
                   const_cast<uint8_t**>(out));
}

bool rebuild(size_t k, std::span<const uint8_t> rows, const uint8_t* const* shards, std::span<const uint8_t> lost,
             size_t len, uint8_t* const* out) {
    if (k == 0 || k > kMaxDataShards || rows.size() != k || lost.empty() || lost.size() > k) return false;
    size_t top = 0;
    for (uint8_t r : rows) {
        if (r >= kMaxRows) return false;
        top = std::max<size_t>(top, r + 1);
    }
    for (uint8_t d : lost)
        if (d >= k) return false;
    auto a = cauchy_rows(k, std::max(top, k));
    // The k given rows as a square matrix; its inverse turns the given shards back into data.
    std::vector<uint8_t> b(k * k), inv(k * k);
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < k; ++j) b[i * k + j] = a[rows[i] * k + j];
    if (gf_invert_matrix(b.data(), inv.data(), int(k)) != 0) return false;
    std::vector<uint8_t> want(lost.size() * k);
    for (size_t i = 0; i < lost.size(); ++i)
        for (size_t j = 0; j < k; ++j) want[i * k + j] = inv[lost[i] * k + j];
    std::vector<uint8_t> tables(32 * k * lost.size());
    ec_init_tables(int(k), int(lost.size()), want.data(), tables.data());
    ec_encode_data(int(len), int(k), int(lost.size()), tables.data(), const_cast<uint8_t**>(shards),
                   const_cast<uint8_t**>(out));
    return true;
}

}  // namespace corvane::core::fec
