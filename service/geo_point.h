// A place on the map, and how far apart two are.
#pragma once
#include <optional>

#include "service/health_body.h"

namespace corvane::service {

struct GeoPoint {
    double lat = 0;
    double lon = 0;
};

// Great-circle distance on a spherical Earth.
double distance_km(GeoPoint a, GeoPoint b);

// The place the geo facts give, when they give a finite one in range.
std::optional<GeoPoint> place_of(const NetworkFacts& facts);

}  // namespace corvane::service
