// Whether the tunnel should pause itself on fast ground Wi-Fi, from one direct sample.
#pragma once
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "perf_sample.h"

namespace corvane::app {

inline constexpr int kFastGroundMs = 219;
inline constexpr int kFastFindingsBeforePause = 2;
inline constexpr qint64 kGroundOverrideSecs = 64800;  // 18 hours after the user's connect

struct GroundPauseInput {
    bool connected = false;
    bool customRelay = false;
    bool telemetryHasLinkType = false;
    bool flightDetected = false;
    bool allowGroundUntilNetworkChange = false;
    std::optional<QDateTime> connectedAt;
    QDateTime now;
    std::optional<int> latestRawMs;
    bool captiveRedirect = false;
    int fastGroundStreak = 0;
    QList<PerfSample> samples;  // history including the latest sample
    QString rawNetworkOrg;      // the telemetry's unmatched organisation, if any
};

struct GroundPauseDecision {
    int fastGroundStreak = 0;
    std::optional<QString> pauseNotice;  // set: disconnect and show this
};

GroundPauseDecision evaluateGroundAutoPause(const GroundPauseInput& in);

}  // namespace corvane::app
