#include "core/fec/redundancy.h"

#include <algorithm>
#include <cmath>

#include "core/fec/erasure_code.h"

namespace corvane::core::fec {

double unrecoverable_target(Phase phase) {
    switch (phase) {
    case Phase::Bulk: return 0.05;
    case Phase::Tail: return 1e-3;
    case Phase::Idle: return 1e-4;
    }
    return 1e-4;
}

double more_lost_than(size_t n, size_t m, double p) {
    if (m >= n) return 0;
    if (p <= 0) return 0;
    if (p >= 1) return 1;
    // 1 - P(X <= m), the terms built one from the last.
    double term = std::pow(1 - p, double(n));
    double at_most = term;
    for (size_t i = 1; i <= m; ++i) {
        term *= double(n - i + 1) / double(i) * p / (1 - p);
        at_most += term;
    }
    return std::max(0.0, 1 - at_most);
}

size_t parity_for(size_t k, double p, Phase phase) {
    if (k == 0) return 0;
    size_t cap = std::min(kMaxParityShards, k);
    double target = unrecoverable_target(phase);
    for (size_t m = 0; m < cap; ++m)
        if (more_lost_than(k + m, m, p) <= target) return m;
    return cap;
}

void LossEstimate::add(uint32_t covered, uint32_t missing) {
    if (covered == 0) return;
    double keep = std::exp(-double(covered) / kHorizon);
    covered_ = covered_ * keep + covered;
    missing_ = missing_ * keep + std::min(missing, covered);
}

}  // namespace corvane::core::fec
