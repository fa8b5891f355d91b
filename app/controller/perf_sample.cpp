/*
 * Names the tunnel's conditions and derives the current one from the newest sample, the altitude
 * and the number of warm carriers. The checks run from the most specific cause to the least, so
 * their order decides the result when several apply.
 */
#include "perf_sample.h"

namespace corvane::app {

const char* tunnelHealthName(TunnelHealth h) {
    switch (h) {
    case TunnelHealth::healthy: return "healthy";
    case TunnelHealth::switchingRelay: return "switchingRelay";
    case TunnelHealth::beamHandoff: return "beamHandoff";
    case TunnelHealth::lowAltitude: return "lowAltitude";
    case TunnelHealth::captivePortal: return "captivePortal";
    case TunnelHealth::cabinOffline: return "cabinOffline";
    }
    return "healthy";
}

TunnelHealth deriveTunnelHealth(bool connected, const QList<PerfSample>& samples, std::optional<int64_t> altitudeFt,
                                int64_t warmCarriers) {
    if (!connected) return TunnelHealth::healthy;
    if (!samples.isEmpty()) {
        const PerfSample& last = samples.back();
        // When the newest sample got through the tunnel, or there is none yet, only the carrier
        // count below matters.
        if (!last.corvaneMs) {
            if (last.captiveRedirect) return TunnelHealth::captivePortal;
            // The Wi-Fi answers directly but the tunnel does not, so the trouble lies with the
            // relay.
            if (last.rawMs) return TunnelHealth::switchingRelay;
            // An altitude of 0 or an unknown one does not count as low.
            if (altitudeFt && *altitudeFt >= 1 && *altitudeFt <= 9999) return TunnelHealth::lowAltitude;
            int silent = 0;
            // Counts the unbroken run of samples with no answer on either path, newest first: two
            // give beamHandoff, three give cabinOffline.
            for (auto it = samples.rbegin(); it != samples.rend() && !it->rawMs && !it->corvaneMs; ++it) ++silent;
            return silent < 3 ? TunnelHealth::beamHandoff : TunnelHealth::cabinOffline;
        }
    }
    return warmCarriers == 0 ? TunnelHealth::switchingRelay : TunnelHealth::healthy;
}

}  // namespace corvane::app
