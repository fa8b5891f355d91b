#include "net/quic/send_pacer.h"

#include <algorithm>

namespace corvane::quic {

void SendPacer::observe(uint64_t delivery_rate, uint64_t cwnd, uint64_t srtt) {
    measured_ = std::max(measured_, delivery_rate);
    window_rate_ = srtt ? double(cwnd) / double(srtt) : 0;
}

double SendPacer::ceiling() const {
    return std::max(kStartupPacingGain * double(measured_) / 1e9, window_rate_);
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
