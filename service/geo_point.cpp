/*
 * Measures the distance between two points with the haversine formula, and turns looked-up facts
 * into a point only if the coordinates are usable.
 */
#include "service/geo_point.h"

#include <algorithm>
#include <cmath>

namespace corvane::service {

double distance_km(GeoPoint a, GeoPoint b) {
    constexpr double kEarthRadiusKm = 6371.0;
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double dlat = (b.lat - a.lat) * kRad, dlon = (b.lon - a.lon) * kRad;
    const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(a.lat * kRad) * std::cos(b.lat * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    // From (0, 0) to (0, 90) h is 0.5, which gives about 10,008 km. Rounding can push the root
    // just above 1 for opposite points, where asin would return NaN.
    return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(h)));
}

std::optional<GeoPoint> place_of(const NetworkFacts& facts) {
    if (!facts.lat || !facts.lon) return std::nullopt;
    const double lat = *facts.lat, lon = *facts.lon;
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180) return std::nullopt;
    return GeoPoint{lat, lon};
}

}  // namespace corvane::service
