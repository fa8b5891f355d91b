/*
 * Keeps one byte total and ages it by the time passed, on each record for good and in decayed only
 * for the answer: 1,000 bytes count as 122.5 after two seconds.
 */
#include "net/load_meter.h"

#include <cmath>

namespace corvane::net {

namespace {
double decay_factor(LoadMeter::Clock::duration dt) {
    double secs = std::chrono::duration<double>(dt).count();
    return secs > 0 ? std::pow(kDecayPerSecond, secs) : 1.0;
}
}  // namespace

void LoadMeter::record(size_t n, Clock::time_point now) {
    std::lock_guard lock(m_);
    // Callers may reach the lock out of time order; an older `now` adds its bytes undecayed and
    // last_ never moves back.
    if (now > last_) {
        bytes_ *= decay_factor(now - last_);
        last_ = now;
    }
    bytes_ += double(n);
}

double LoadMeter::decayed(Clock::time_point now) const {
    std::lock_guard lock(m_);
    return bytes_ * decay_factor(now - last_);
}

}  // namespace corvane::net
