// Classifying a network by its autonomous system and organisation, and folding that into telemetry.
#pragma once
#include <QString>
#include <QtGlobal>
#include <optional>

#include "app/inflight/flight_telemetry.h"

namespace corvane::inflight {

struct NetworkClass {
    std::optional<QString> provider;
    std::optional<QString> linkType;
    std::optional<QString> rawOrg;  // set only when no provider rule matched
    bool operator==(const NetworkClass&) const = default;
};

NetworkClass classifyNetwork(std::optional<qint64> asn, const std::optional<QString>& org);

// Trims, drops one of each legal-form suffix (", Inc.", " LLC", " Ltd." ...), trims again.
QString cleanOrgName(const QString& org);

// The local (portal) telemetry completed with the service's view of the network. Nothing when the
// result would carry neither a route, a position, a ground position nor a network description.
std::optional<FlightTelemetry> combine(const std::optional<FlightTelemetry>& local, std::optional<qint64> asn,
                                       const std::optional<QString>& org, std::optional<double> groundLat,
                                       std::optional<double> groundLon);

}  // namespace corvane::inflight
