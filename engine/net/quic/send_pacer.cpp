#include "net/quic/send_pacer.h"

#include <algorithm>

namespace corvane::quic {

void SendPacer::observe(uint64_t delivery_rate) { measured_ = std::max(measured_, delivery_rate); }

void SendPacer::on_sent(uint64_t n, uint64_t now, double library_rate) {
    if (!capped(library_rate)) {
        hold_until_ = 0;
        return;
    }
    // Back-to-back bursts queue up behind each other; after a pause the next one starts now.
    hold_until_ = std::max(hold_until_, now) + uint64_t(double(n) / ceiling());
}

}  // namespace corvane::quic
