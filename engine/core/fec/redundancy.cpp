/*
 * Weighs the sending time of each possible parity count against the chance, from more_lost_than,
 * that the group still needs a round trip to recover. LossEstimate keeps the decayed totals behind
 * a loss rate.
 */
#include "core/fec/redundancy.h"

#include <algorithm>
#include <cmath>

#include "core/fec/erasure_code.h"

namespace corvane::core::fec {

double more_lost_than(size_t n, size_t m, double p) {
    if (m >= n) return 0;
    if (p <= 0) return 0;
    if (p >= 1) return 1;
    // 1 - P(X <= m), the terms built one from the last.
    double term = std::pow(1 - p, double(n));
    double at_most = term;
    for (size_t i = 1; i <= m; ++i) {
        // Turns P(X = i - 1) into P(X = i): for n = 3, p = 0.1, 0.729 × 3 × 0.1 / 0.9 = 0.243.
        term *= double(n - i + 1) / double(i) * p / (1 - p);
        at_most += term;
    }
    return std::max(0.0, 1 - at_most);
}

size_t parity_for(size_t k, double p, Phase phase, const PathCost& path) {
    if (k == 0 || phase == Phase::Bulk) return 0;
    size_t cap = std::min(kMaxParityShards, k);
    size_t best = 0;
    double best_cost = more_lost_than(k, 0, p) * path.round_trip_s;
    for (size_t m = 1; m <= cap; ++m) {
        double cost = double(m) * path.datagram_s + more_lost_than(k + m, m, p) * path.round_trip_s;
        // On a tie the smaller m stays.
        if (cost < best_cost) {
            best = m;
            best_cost = cost;
        }
    }
    return best;
}

void LossEstimate::add(uint32_t covered, uint32_t missing) {
    if (covered == 0) return;
    double keep = std::exp(-double(covered) / kHorizon);
    covered_ = covered_ * keep + covered;
    // Capping missing at covered keeps the rate from passing 1.
    missing_ = missing_ * keep + std::min(missing, covered);
}

}  // namespace corvane::core::fec
