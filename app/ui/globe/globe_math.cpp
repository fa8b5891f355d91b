/*
 * Turns coordinates into screen points and works out camera moves for the globe. toVec3 puts a
 * coordinate on the unit sphere, slerp walks the great circle between two such vectors, and
 * project maps a vector to the screen for a given camera. The result of planeCoord fits
 * targetCamera, whose camera interpolateCamera can ease towards. Angles are degrees at the
 * interface and radians inside.
 */
#include "globe_math.h"

#include <algorithm>
#include <cmath>

#include "app/controller/pop_preset.h"

namespace corvane::app {
namespace {
constexpr double kDeg = M_PI / 180;
}

// Axes: y points north, z to latitude 0, longitude 0, and x to 90 degrees east. project relies on
// this layout.
Vec3 toVec3(double latDeg, double lonDeg) {
    const double phi = latDeg * kDeg, lam = lonDeg * kDeg;
    return {std::cos(phi) * std::sin(lam), std::sin(phi), std::cos(phi) * std::cos(lam)};
}

Vec3 slerp(const Vec3& a, const Vec3& b, double t) {
    // Rounding can push the dot product of unit vectors just past 1, where acos gives NaN.
    const double dot = std::clamp(a.x * b.x + a.y * b.y + a.z * b.z, -1.0, 1.0);
    const double omega = std::acos(dot);
    // Keeps the divisions below away from a sine of zero.
    if (omega < 0.0001) return a;
    const double sa = std::sin((1 - t) * omega) / std::sin(omega), sb = std::sin(t * omega) / std::sin(omega);
    return {sa * a.x + sb * b.x, sa * a.y + sb * b.y, sa * a.z + sb * b.z};
}

// Turns the sphere by the camera's longitude, then tilts it by the latitude, so the camera's own
// coordinate lands on the centre with depth 1. The factor e scales the offsets but not the depth.
// Screen y grows downwards, hence the minus.
ProjectedPoint project(const GlobeCamera& cam, QPointF centre, double m, const Vec3& p, double e) {
    const double phi0 = cam.lat * kDeg, lam0 = cam.lon * kDeg;
    const double a = std::cos(lam0) * p.x - std::sin(lam0) * p.z;
    const double b = std::cos(lam0) * p.z + std::sin(lam0) * p.x;
    const double c = std::cos(phi0) * p.y - std::sin(phi0) * b;
    ProjectedPoint out;
    out.depth = std::sin(phi0) * p.y + std::cos(phi0) * b;
    out.screen = {centre.x() + a * m * cam.zoom * e, centre.y() - c * m * cam.zoom * e};
    out.offsetX = a * e;
    out.offsetY = c * e;
    return out;
}

QList<GlobePopNode> globePopNodes() {
    // Rows pair with the presets by index: both must keep the same order, and at least seven
    // presets must exist.
    const QList<PopPreset> pops = builtinPops();
    struct Row { const char* name; double lat, lon; };
    static const Row rows[] = {{"Oregon", 45.5, -122.7}, {"Virginia", 38.9, -77.5}, {"Frankfurt", 50.1, 8.7},
                               {"Singapore", 1.3, 103.8}, {"Tokyo", 35.7, 139.7},   {"Sydney", -33.9, 151.2},
                               {"Mumbai", 19.1, 72.9}};
    QList<GlobePopNode> out;
    for (int i = 0; i < 7; ++i)
        out.append({pops[i].id, pops[i].host, QString::fromLatin1(rows[i].name), {rows[i].lat, rows[i].lon}});
    return out;
}

inflight::GeoCoord planeCoord(const std::optional<inflight::FlightTelemetry>& t, int utcOffsetSecs) {
    if (t && t->currentCoord) return *t->currentCoord;
    if (t && t->groundCoord) return *t->groundCoord;
    // UTC+9 gives longitude 126; UTC+12 would give 168 and is clamped to 150.
    return {42, std::clamp(utcOffsetSecs / 3600.0 * 14, -140.0, 150.0)};
}

double initialBearingDeg(const inflight::GeoCoord& from, const inflight::GeoCoord& to) {
    const double p1 = from.lat * kDeg, p2 = to.lat * kDeg, dl = (to.lon - from.lon) * kDeg;
    return std::atan2(std::cos(p2) * std::sin(dl), std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl)) /
           kDeg;
}

double planeRotationDeg(const std::optional<inflight::FlightTelemetry>& t, int utcOffsetSecs) {
    // A heading of 90, due east, becomes rotation 0; due north becomes -90.
    if (t && t->headingDeg) return *t->headingDeg - 90;
    if (t && t->destinationCoord) return initialBearingDeg(planeCoord(t, utcOffsetSecs), *t->destinationCoord) - 90;
    return -20;
}

GlobeCamera targetCamera(const inflight::GeoCoord& plane, bool connecting, bool connected) {
    return {plane.lat, plane.lon, connecting ? 1.0 : connected ? 1.12 : 1.36};
}

GlobeCamera interpolateCamera(const GlobeCamera& from, const GlobeCamera& to, double f) {
    f = std::clamp(f, 0.0, 1.0);
    const double eased = f < 0.5 ? 4 * f * f * f : 1 - std::pow(2 - 2 * f, 3) / 2;
    // From 170 to -170 the difference is -340, which becomes +20. Halfway the sum is 180, wrapped
    // below to -180, so the result stays in [-180, 180).
    double dLon = std::fmod(to.lon - from.lon, 360.0);
    if (dLon > 180) dLon -= 360;
    if (dLon < -180) dLon += 360;
    double lon = from.lon + dLon * eased;
    lon = std::fmod(lon + 180, 360.0);
    if (lon < 0) lon += 360;
    return {from.lat + (to.lat - from.lat) * eased, lon - 180, from.zoom + (to.zoom - from.zoom) * eased};
}

// Late starters grow faster so that they still finish at progress 1. Node 6 starts at 0.24: at
// progress 0.62, q is 0.38 / 0.76 = 0.5, and the ease-out returns 0.875.
double arcReach(double raceProgress, int index) {
    const double start = 0.04 * index;
    double q = raceProgress - start;
    q = (1 - start) >= 0.25 ? q / (1 - start) : q * 4;
    q = std::clamp(q, 0.0, 1.0);
    return 1 - std::pow(1 - q, 3);
}

}  // namespace corvane::app
