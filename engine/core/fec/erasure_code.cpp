#include "core/fec/erasure_code.h"

#include <isa-l.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/bytes.h"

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

// Only the missing shards are solved for: each given parity less the present data's share
// leaves t equations in the t missing shards, a t × t system (t at most kMaxParityShards),
// instead of inverting the whole k × k matrix.
bool rebuild(size_t k, std::span<const uint8_t> rows, const uint8_t* const* shards, std::span<const uint8_t> lost,
             size_t len, uint8_t* const* out) {
    if (k == 0 || k > kMaxDataShards || rows.size() != k || lost.empty() || lost.size() > k) return false;
    std::vector<int> data_at(k, -1);  // data index -> position among the given shards
    std::vector<std::pair<uint8_t, const uint8_t*>> parity;
    std::array<bool, kMaxRows> seen{};
    for (size_t i = 0; i < k; ++i) {
        uint8_t r = rows[i];
        if (r >= kMaxRows || r >= k + kMaxParityShards || seen[r]) return false;
        seen[r] = true;
        if (r < k) data_at[r] = int(i);
        else parity.emplace_back(r, shards[i]);
    }
    std::vector<uint8_t> missing, present;
    std::vector<const uint8_t*> present_data;
    for (size_t j = 0; j < k; ++j) {
        if (data_at[j] < 0) {
            missing.push_back(uint8_t(j));
        } else {
            present.push_back(uint8_t(j));
            present_data.push_back(shards[data_at[j]]);
        }
    }
    for (uint8_t d : lost)
        if (d >= k) return false;
    const size_t t = missing.size();  // equals parity.size(): k shards were given
    std::vector<Bytes> solved(t, Bytes(len));
    if (t > 0) {
        size_t top = k;
        for (auto& [r, p] : parity) top = std::max<size_t>(top, r + 1u);
        auto a = cauchy_rows(k, top);
        // The present data's share of each parity, taken off it (addition is xor).
        std::vector<Bytes> syndrome(t, Bytes(len));
        std::vector<uint8_t*> syn(t);
        for (size_t i = 0; i < t; ++i) syn[i] = syndrome[i].data();
        if (!present.empty()) {
            std::vector<uint8_t> share(t * present.size());
            for (size_t i = 0; i < t; ++i)
                for (size_t l = 0; l < present.size(); ++l) share[i * present.size() + l] = a[parity[i].first * k + present[l]];
            std::vector<uint8_t> tables(32 * present.size() * t);
            ec_init_tables(int(present.size()), int(t), share.data(), tables.data());
            ec_encode_data(int(len), int(present.size()), int(t), tables.data(), const_cast<uint8_t**>(present_data.data()),
                           syn.data());
        }
        for (size_t i = 0; i < t; ++i)
            for (size_t b = 0; b < len; ++b) syndrome[i][b] ^= parity[i].second[b];
        // The t missing shards from the t syndromes.
        std::vector<uint8_t> m(t * t), inv(t * t);
        for (size_t i = 0; i < t; ++i)
            for (size_t j = 0; j < t; ++j) m[i * t + j] = a[parity[i].first * k + missing[j]];
        if (gf_invert_matrix(m.data(), inv.data(), int(t)) != 0) return false;
        std::vector<uint8_t> tables(32 * t * t);
        ec_init_tables(int(t), int(t), inv.data(), tables.data());
        std::vector<uint8_t*> res(t);
        for (size_t i = 0; i < t; ++i) res[i] = solved[i].data();
        ec_encode_data(int(len), int(t), int(t), tables.data(), syn.data(), res.data());
    }
    for (size_t i = 0; i < lost.size(); ++i) {
        uint8_t d = lost[i];
        if (data_at[d] >= 0) {
            std::memcpy(out[i], shards[data_at[d]], len);
        } else {
            size_t at = size_t(std::find(missing.begin(), missing.end(), d) - missing.begin());
            std::memcpy(out[i], solved[at].data(), len);
        }
    }
    return true;
}

}  // namespace corvane::core::fec
