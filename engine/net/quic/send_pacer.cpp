#include "net/quic/send_pacer.h"

#include <algorithm>
#include <array>

namespace corvane::quic {
namespace {

// Shorter windows would measure acknowledgement bunching rather than the path.
constexpr uint64_t kMinWindowNs = 10'000'000;
constexpr std::array<double, 8> kProbeCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kFlatRoundsToCruise = 3;

}  // namespace

double SendPacer::gain() const {
    return flat_rounds_ < kFlatRoundsToCruise ? kStartupPacingGain : kProbeCycle[cycle_];
}

void SendPacer::tick(uint64_t now, uint64_t srtt, uint64_t delivery_rate) {
    if (window_start_ != 0 && now >= window_start_) {
        if (delivery_rate > 0) {
            window_rate_sum_ += delivery_rate;
            ++window_samples_;
        }
        uint64_t span = now - window_start_;
        if (span < std::max(srtt, kMinWindowNs)) return;
        close_window(span);
    }
    window_start_ = now;
    window_rate_sum_ = window_samples_ = 0;
    window_limited_ = window_starved_ = false;
}

void SendPacer::close_window(uint64_t) {
    cycle_ = (cycle_ + 1) % kProbeCycle.size();
    if (!window_limited_ || window_starved_ || window_samples_ == 0) return;
    uint64_t rate = window_rate_sum_ / window_samples_;
    measured_ = std::max(measured_, rate);
    if (rate * 4 >= growth_base_ * 5) {
        growth_base_ = rate;
        flat_rounds_ = 0;
    } else if (flat_rounds_ < kFlatRoundsToCruise) {
        ++flat_rounds_;
    }
}

void SendPacer::on_sent(uint64_t n, uint64_t now, double library_rate) {
    if (!capped(library_rate)) {
        hold_until_ = 0;
        return;
    }
    // Back-to-back bursts queue up behind each other; after a pause the next one starts now.
    hold_until_ = std::max(hold_until_, now) + uint64_t(double(n) / ceiling());
}

}  // namespace corvane::quic
