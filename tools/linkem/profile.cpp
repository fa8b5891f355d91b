/*
 * Turns a named link profile into settings for one direction: lookup returns a copy of a table
 * row, which can be changed before conversion to nanoseconds, bits per second and bytes.
 */
#include "linkem/profile.h"

#include <cmath>
#include <cstdio>

namespace corvane::linkem {

const std::vector<Profile>& builtin_profiles() {
    // Values follow Profile's field order; all after the name are doubles, so reordering those
    // fields would silently change their meaning.
    static const std::vector<Profile> table = {
        {"geo", 600, 0.01, 20, 5, 0, 250},
        {"atg", 120, 0.005, 8, 2, 0, 250},
        {"leo", 50, 0.005, 100, 20, 10, 250},
        {"ground", 20, 0.0, 200, 50, 0, 250},
    };
    return table;
}

Result<Profile> find_profile(const std::string& name) {
    std::string known;
    for (const auto& p : builtin_profiles()) {
        if (p.name == name) return p;
        // Names gathered here are used only when nothing matches, to list the choices in the
        // error.
        known += (known.empty() ? "" : ", ") + p.name;
    }
    return make_error(ErrorCategory::Config, "unknown profile '" + name + "' (known: " + known + ")");
}

static Nanos ms_to_ns(double ms) { return Nanos(std::llround(ms * 1e6)); }

DirectionSettings direction_settings(const Profile& p, Direction d, bool reorder) {
    DirectionSettings s;
    s.delay = ms_to_ns(p.rtt_ms / 2.0);
    s.jitter = ms_to_ns(p.jitter_ms);
    s.loss = p.loss;
    s.rate_bps = (d == Direction::Down ? p.down_mbit : p.up_mbit) * 1e6;
    // Depends on the rate set above; dividing by 8 turns bits into bytes. For geo down, 20 Mbit/s
    // over 250 ms gives 625000 bytes.
    s.queue_bytes = uint64_t(std::llround(s.rate_bps * p.queue_ms / 1000.0 / 8.0));
    s.reorder = reorder;
    return s;
}

std::string describe(const DirectionSettings& s) {
    char buf[256];
    // Queue time is worked back from the rounded byte count and rate.
    std::snprintf(buf, sizeof buf,
                  "rate %.3f Mbit/s, one-way delay %.3f ms, jitter +-%.3f ms%s, loss %.3f %%, queue %llu B (%.1f ms)",
                  s.rate_bps / 1e6, double(s.delay.count()) / 1e6, double(s.jitter.count()) / 1e6,
                  s.reorder ? " (may reorder)" : "", s.loss * 100.0, (unsigned long long)s.queue_bytes,
                  double(s.queue_bytes) * 8.0 / s.rate_bps * 1000.0);
    return buf;
}

}  // namespace corvane::linkem
