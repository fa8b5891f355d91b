// What is known about the current flight and the network carrying it. Every field is optional.
#pragma once
#include <QString>
#include <QtGlobal>
#include <optional>

namespace corvane::inflight {

// A position in degrees.
struct GeoCoord {
    double lat = 0;
    double lon = 0;
    bool operator==(const GeoCoord&) const = default;
};

struct FlightTelemetry {
    std::optional<QString> originIATA;
    std::optional<QString> destinationIATA;
    std::optional<QString> flightNumber;
    std::optional<GeoCoord> currentCoord;
    std::optional<GeoCoord> groundCoord;  // set only by combine()
    std::optional<GeoCoord> originCoord;
    std::optional<GeoCoord> destinationCoord;
    std::optional<double> headingDeg;
    std::optional<qint64> altitudeFt;
    std::optional<qint64> minutesRemaining;
    std::optional<QString> providerName;
    std::optional<QString> linkType;
    std::optional<QString> rawNetworkOrg;  // cleaned organisation that matched no provider rule

    bool operator==(const FlightTelemetry&) const = default;

    // Origin and destination both non-empty and different.
    bool hasRoute() const;
    // hasRoute() or a current position.
    bool isFlightDetected() const;
    // isFlightDetected() or a non-empty provider.
    bool isAirlineNetwork() const;
    // "Provider (Link)", "Provider", the raw organisation, or nothing.
    std::optional<QString> networkDetail() const;
    // Fills every absent field (except groundCoord) from `from`; present fields are kept.
    void merge(const FlightTelemetry& from);
};

}  // namespace corvane::inflight
