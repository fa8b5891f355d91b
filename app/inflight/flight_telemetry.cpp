/*
 * Answers questions about a telemetry record and merges two records. The queries build on each
 * other, from route to flight to airline network, and treat an empty text as absent. Merging looks
 * only at presence, so an empty text already there is kept.
 */
#include "app/inflight/flight_telemetry.h"

namespace corvane::inflight {
namespace {
bool filled(const std::optional<QString>& s) { return s && !s->isEmpty(); }

template <class T>
void fill(std::optional<T>& into, const std::optional<T>& from) {
    // The first source to set a field wins, which makes the order of merges matter.
    if (!into && from) into = from;
}
}  // namespace

bool FlightTelemetry::hasRoute() const {
    // Equal codes, such as LHR to LHR, are not a route.
    return filled(originIATA) && filled(destinationIATA) && *originIATA != *destinationIATA;
}

bool FlightTelemetry::isFlightDetected() const { return hasRoute() || currentCoord.has_value(); }

bool FlightTelemetry::isAirlineNetwork() const { return isFlightDetected() || filled(providerName); }

// A link type without a provider is not shown; the raw organisation is tried instead.
std::optional<QString> FlightTelemetry::networkDetail() const {
    if (filled(providerName)) {
        if (filled(linkType)) return *providerName + " (" + *linkType + ")";
        return *providerName;
    }
    if (filled(rawNetworkOrg)) return *rawNetworkOrg;
    return std::nullopt;
}

void FlightTelemetry::merge(const FlightTelemetry& from) {
    fill(originIATA, from.originIATA);
    fill(destinationIATA, from.destinationIATA);
    fill(flightNumber, from.flightNumber);
    fill(currentCoord, from.currentCoord);
    fill(originCoord, from.originCoord);
    fill(destinationCoord, from.destinationCoord);
    fill(headingDeg, from.headingDeg);
    fill(altitudeFt, from.altitudeFt);
    fill(minutesRemaining, from.minutesRemaining);
    fill(providerName, from.providerName);
    fill(linkType, from.linkType);
    fill(rawNetworkOrg, from.rawNetworkOrg);
}

}  // namespace corvane::inflight
