// The globe's geometry: camera, orthographic projection, great circles, the aircraft's place and
// heading, and the race animation. Pure functions of values.
#pragma once
#include <QDateTime>
#include <QList>
#include <QPointF>
#include <QString>
#include <optional>

#include "app/inflight/flight_telemetry.h"

namespace corvane::app {

struct GlobeCamera {
    double lat = 42;
    double lon = -100;
    double zoom = 1.38;
    bool operator==(const GlobeCamera&) const = default;
};

struct Vec3 {
    double x = 0, y = 0, z = 1;
};
Vec3 toVec3(double latDeg, double lonDeg);
// Spherical interpolation between two unit vectors; the start point when they nearly coincide.
Vec3 slerp(const Vec3& a, const Vec3& b, double t);

struct ProjectedPoint {
    QPointF screen;
    double offsetX = 0;  // rotated offsets times the radial factor, in globe radii
    double offsetY = 0;
    double depth = 0;    // positive on the visible hemisphere
    // Visible, or raised far enough to show beyond the rim.
    bool visibleRaised() const { return depth > 0 || offsetX * offsetX + offsetY * offsetY > 1; }
};
ProjectedPoint project(const GlobeCamera& cam, QPointF centre, double radius, const Vec3& p, double radial = 1.0);

struct GlobePopNode {
    QString id;
    QString host;
    QString shortName;
    inflight::GeoCoord coord;
};
// The seven relays drawn on the globe, with the built-in relays' addresses.
QList<GlobePopNode> globePopNodes();

// Where to draw the aircraft: its position, else the network's ground position, else latitude 42
// at the longitude of the local time zone (14 degrees an hour east of UTC, clamped).
inflight::GeoCoord planeCoord(const std::optional<inflight::FlightTelemetry>& t, int utcOffsetSecs);
// Heading - 90, else the bearing to the destination - 90, else -20.
double planeRotationDeg(const std::optional<inflight::FlightTelemetry>& t, int utcOffsetSecs);
double initialBearingDeg(const inflight::GeoCoord& from, const inflight::GeoCoord& to);

// Zoom 1.0 connecting, 1.12 connected, 1.36 otherwise.
GlobeCamera targetCamera(const inflight::GeoCoord& plane, bool connecting, bool connected);
// The camera f of the way (0..1, before easing) from `from` to `to`, longitude the short way.
GlobeCamera interpolateCamera(const GlobeCamera& from, const GlobeCamera& to, double f);

// How far node i's arc has grown at a race progress (0..1); later nodes start later.
double arcReach(double raceProgress, int index);

}  // namespace corvane::app
