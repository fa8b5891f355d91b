/*
 * Decides from one input record whether the tunnel should pause, without keeping state of its own.
 * Conditions that rule out a pause reset the streak to 0; a fast direct sample raises it, and the
 * second one in a row produces the notice. The caller must store the returned streak and pass it
 * in again.
 */
#include "ground_pause.h"

namespace corvane::app {

GroundPauseDecision evaluateGroundAutoPause(const GroundPauseInput& in) {
    const GroundPauseDecision reset{0, std::nullopt};
    if (!in.connected || in.customRelay || in.telemetryHasLinkType || in.flightDetected) return reset;
    // The override lapses 18 hours after connecting; without a known connect time it keeps
    // holding.
    if (in.allowGroundUntilNetworkChange &&
        (!in.connectedAt || in.connectedAt->secsTo(in.now) < kGroundOverrideSecs))
        return reset;
    // A failed, intercepted or slow sample breaks the streak: 219 ms still counts as fast, 220 ms
    // does not.
    if (in.captiveRedirect || !in.latestRawMs || *in.latestRawMs > kFastGroundMs) return reset;

    const int streak = in.fastGroundStreak + 1;
    if (streak < kFastFindingsBeforePause) return {streak, std::nullopt};

    long long sum = 0;
    int count = 0;
    // Averages the direct times of the last two samples, skipping missing ones: 180 and 211 give
    // 195, as the division drops the fraction.
    for (qsizetype i = std::max<qsizetype>(0, in.samples.size() - 2); i < in.samples.size(); ++i) {
        if (in.samples[i].rawMs) {
            sum += *in.samples[i].rawMs;
            ++count;
        }
    }
    const long long average = count > 0 ? sum / count : *in.latestRawMs;
    const QString where = in.rawNetworkOrg.isEmpty() ? QStringLiteral("fast ground Wi-Fi") : in.rawNetworkOrg;
    return {0, QStringLiteral("Paused on %1 (%2 ms)").arg(where).arg(average)};
}

}  // namespace corvane::app
