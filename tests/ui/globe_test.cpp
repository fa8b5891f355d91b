// The globe's renderer and geometry.
#include <gtest/gtest.h>

#include <QPainter>
#include <cmath>

#include "globe/globe_math.h"
#include "globe/globe_sphere_renderer.h"

using namespace corvane::app;
using corvane::inflight::FlightTelemetry;
using corvane::inflight::GeoCoord;

namespace {

// A map with land (white) in the east half and sea in the west.
QImage halfLandMap() {
    QImage m(360, 180, QImage::Format_Grayscale8);
    m.fill(0);
    QPainter(&m).fillRect(180, 0, 180, 180, Qt::white);
    return m;
}

}  // namespace

TEST(GlobeRenderer, PixelsAtKnownPoints) {
    GlobeSphereRenderer r(halfLandMap());
    const auto img = r.image(384, 0, 0, 1.0);  // looking at (0, 0): east of the centre is land
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), QSize(384, 384));
    EXPECT_EQ(img->format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(qAlpha(img->pixel(0, 0)), 0);        // transparent corners
    EXPECT_EQ(qAlpha(img->pixel(383, 383)), 0);
    const QRgb land = img->pixel(192 + 60, 192 + 20), sea = img->pixel(192 - 60, 192 + 20);
    EXPECT_EQ(qAlpha(land), 255);
    EXPECT_EQ(qAlpha(sea), 255);
    EXPECT_GT(qRed(land), qRed(sea) + 30);    // land is lighter
    EXPECT_GT(qBlue(sea), qRed(sea));          // sea is blue
    const QRgb rim = img->pixel(192, 192 - 183);  // close to the edge: the rim glow
    EXPECT_GT(qAlpha(rim), 0);
    EXPECT_GT(qBlue(rim), qRed(rim));
    for (int y = 0; y < 384; y += 7)  // premultiplied: no channel above alpha
        for (int x = 0; x < 384; x += 7) {
            const QRgb p = img->pixel(x, y);
            ASSERT_LE(std::max({qRed(p), qGreen(p), qBlue(p)}), qAlpha(p));
        }
}

TEST(GlobeRenderer, CacheReuseAndMissingMap) {
    GlobeSphereRenderer r(halfLandMap());
    ASSERT_TRUE(r.image(96, 10, 20, 1.1));
    EXPECT_EQ(r.renders(), 1);
    ASSERT_TRUE(r.image(96, 10.02, 20.02, 1.101));  // below the rounding steps
    EXPECT_EQ(r.renders(), 1);
    ASSERT_TRUE(r.image(96, 10.1, 20, 1.1));
    EXPECT_EQ(r.renders(), 2);
    GlobeSphereRenderer none{QImage()};
    EXPECT_FALSE(none.image(96, 0, 0, 1));
    EXPECT_EQ(GlobeSphereRenderer::shared().mapWidth(), 1024);  // the built-in map
}

TEST(GlobeMath, PlaneAndCamera) {
    EXPECT_DOUBLE_EQ(planeCoord(std::nullopt, 3600).lon, 14);  // UTC+1
    EXPECT_DOUBLE_EQ(planeCoord(std::nullopt, 3600).lat, 42);
    EXPECT_DOUBLE_EQ(planeCoord(std::nullopt, -12 * 3600).lon, -140);  // clamped
    FlightTelemetry t;
    t.groundCoord = GeoCoord{48.1, 11.6};
    EXPECT_EQ(planeCoord(t, 0), (GeoCoord{48.1, 11.6}));
    t.currentCoord = GeoCoord{40, -30};
    EXPECT_EQ(planeCoord(t, 0), (GeoCoord{40, -30}));

    t.headingDeg = 90;
    EXPECT_DOUBLE_EQ(planeRotationDeg(t, 0), 0);  // drawn unrotated
    t.headingDeg.reset();
    t.destinationCoord = GeoCoord{40, 0};         // due east-ish: bearing below 90 at this latitude
    EXPECT_NEAR(planeRotationDeg(t, 0) + 90, initialBearingDeg({40, -30}, {40, 0}), 1e-9);
    EXPECT_NEAR(initialBearingDeg({0, 0}, {0, 10}), 90, 1e-9);
    EXPECT_NEAR(initialBearingDeg({0, 0}, {10, 0}), 0, 1e-9);
    EXPECT_DOUBLE_EQ(planeRotationDeg(std::nullopt, 0), -20);

    EXPECT_DOUBLE_EQ(targetCamera({1, 2}, true, false).zoom, 1.0);
    EXPECT_DOUBLE_EQ(targetCamera({1, 2}, false, true).zoom, 1.12);
    EXPECT_DOUBLE_EQ(targetCamera({1, 2}, false, false).zoom, 1.36);
}

TEST(GlobeMath, ShortestWayAndEasing) {
    const GlobeCamera a{0, 170, 1}, b{10, -170, 2};
    EXPECT_NEAR(std::fabs(interpolateCamera(a, b, 0.5).lon), 180, 1e-9);  // through 180, not back across 0
    EXPECT_NEAR(interpolateCamera(a, b, 0.25).lon, 171.25, 1e-9);         // eased: 4 f^3 = 1/16 of the 20 degrees
    EXPECT_NEAR(interpolateCamera(a, b, 1).lon, -170, 1e-9);
    EXPECT_NEAR(interpolateCamera(a, b, 0.5).lat, 5, 1e-9);
    EXPECT_NEAR(interpolateCamera(a, b, 0.5).zoom, 1.5, 1e-9);
    EXPECT_EQ(interpolateCamera(a, b, 0), a);
}

TEST(GlobeMath, ProjectionAndArcs) {
    const GlobeCamera cam{0, 0, 1};
    const QPointF c(96, 96);
    const ProjectedPoint front = project(cam, c, 92, toVec3(0, 0));
    EXPECT_NEAR(front.screen.x(), 96, 1e-9);
    EXPECT_NEAR(front.depth, 1, 1e-9);
    const ProjectedPoint east = project(cam, c, 92, toVec3(0, 90));
    EXPECT_NEAR(east.screen.x(), 96 + 92, 1e-9);
    const ProjectedPoint north = project(cam, c, 92, toVec3(90, 0));
    EXPECT_NEAR(north.screen.y(), 96 - 92, 1e-9);
    const ProjectedPoint behind = project(cam, c, 92, toVec3(0, 180));
    EXPECT_LT(behind.depth, 0);
    EXPECT_FALSE(behind.visibleRaised());
    // An arc point raised above the surface shows beyond the rim even behind the horizon.
    const ProjectedPoint raised = project(cam, c, 92, toVec3(0, 95), 1.11);
    EXPECT_LT(raised.depth, 0);
    EXPECT_TRUE(raised.visibleRaised());

    // Node 0's arc is complete first, node 6's last.
    EXPECT_DOUBLE_EQ(arcReach(1.0, 0), 1.0);
    EXPECT_LT(arcReach(0.5, 6), arcReach(0.5, 0));
    EXPECT_DOUBLE_EQ(arcReach(0.0, 3), 0.0);
    EXPECT_DOUBLE_EQ(arcReach(1.0, 6), 1.0);
    EXPECT_EQ(globePopNodes().size(), 7);
    EXPECT_EQ(globePopNodes()[2].shortName, "Frankfurt");
}
