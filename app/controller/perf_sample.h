// One response-time sample and the tunnel's condition derived from the history.
#pragma once
#include <QDateTime>
#include <QList>
#include <QUuid>
#include <cstdint>
#include <optional>

namespace corvane::app {

struct PerfSample {
    QUuid id;
    QDateTime time;
    std::optional<int> rawMs;      // direct over Wi-Fi; none when it failed or was intercepted
    std::optional<int> corvaneMs;  // through the tunnel; none when it failed
    bool captiveRedirect = false;
    bool operator==(const PerfSample&) const = default;
};

enum class TunnelHealth { healthy, switchingRelay, beamHandoff, lowAltitude, captivePortal, cabinOffline };

const char* tunnelHealthName(TunnelHealth h);

// Newest sample last. altitudeFt: the flight telemetry's altitude, when known.
TunnelHealth deriveTunnelHealth(bool connected, const QList<PerfSample>& samples, std::optional<int64_t> altitudeFt,
                                int64_t warmCarriers);

}  // namespace corvane::app
