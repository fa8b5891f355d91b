/*
 * Shades the Earth pixel by pixel on the CPU. The constructor flattens the map into a grey buffer;
 * image() then finds, for each pixel of the disc, the latitude and longitude under it, samples the
 * map there and mixes sea, land, grid lines and light. Two things are kept between calls: the last
 * finished image with its rounded camera key, and a per-size table of lighting that survives
 * camera moves. A new size rebuilds the table, while a new camera only repeats the second loop.
 */
#include "globe_sphere_renderer.h"

#include <algorithm>
#include <cmath>

// The map is compiled into this static library: its resources must be registered by hand.
static void registerUiResources() { Q_INIT_RESOURCE(ui); }

namespace corvane::app {
namespace {

// atan and atan2 to about 1e-6 rad (a map pixel is 6e-3 rad wide), several times cheaper than
// the library's: the shading calls them for every pixel of every camera step.
inline double fastAtanUnit(double x) {  // |x| <= 1
    const double x2 = x * x;
    return x * (0.99997726 + x2 * (-0.33262347 + x2 * (0.19354346 + x2 * (-0.11643287 + x2 * (0.05265332 + x2 * -0.01172120)))));
}

// Divides the smaller magnitude by the larger, so the polynomial's argument stays within 0..1,
// then restores the quadrant. For y = 2, x = -1: pi/2 - atan(0.5) = 1.107, then pi - 1.107 =
// 2.034.
inline double fastAtan2(double y, double x) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (ax == 0 && ay == 0) return 0;
    double a = ax >= ay ? fastAtanUnit(ay / ax) : M_PI / 2 - fastAtanUnit(ax / ay);
    if (x < 0) a = M_PI - a;
    return y < 0 ? -a : a;
}

inline double fastAsin(double z) { return fastAtan2(z, std::sqrt(std::max(0.0, 1 - z * z))); }

}  // namespace

GlobeSphereRenderer::GlobeSphereRenderer(const QImage& earthMap) {
    // A null map leaves both sizes at 0, which makes image() return nothing.
    if (earthMap.isNull()) return;
    const QImage grey = earthMap.convertToFormat(QImage::Format_Grayscale8);
    mapWidth_ = grey.width();
    mapHeight_ = grey.height();
    // Copied row by row because QImage pads its scan lines; the buffer has no padding, so a pixel
    // sits at y * width + x.
    mapBuffer_.resize(qsizetype(mapWidth_) * mapHeight_);
    for (int y = 0; y < mapHeight_; ++y)
        std::copy_n(grey.constScanLine(y), mapWidth_, mapBuffer_.data() + qsizetype(y) * mapWidth_);
}

GlobeSphereRenderer& GlobeSphereRenderer::shared() {
    // The comma operator guarantees that the resources are registered before the image is loaded.
    static GlobeSphereRenderer renderer{(registerUiResources(), QImage(QStringLiteral(":/earth_map.png")))};
    return renderer;
}

std::optional<QImage> GlobeSphereRenderer::image(int n, double latDeg, double lonDeg, double zoom) {
    // Steps of 0.05 degrees and 0.005 zoom: latitudes 42.00 and 42.01 both round to 840 and share
    // one image.
    const std::array<int, 4> key{n, int(std::lround(latDeg * 20)), int(std::lround(lonDeg * 20)),
                                 int(std::lround(zoom * 200))};
    if (key == lastKey_ && cachedImage_) return cachedImage_;
    // Sampling reads a right and a lower neighbour, so the map needs at least two pixels each way.
    if (mapWidth_ < 2 || mapHeight_ < 2 || n <= 0) return std::nullopt;
    ++renders_;

    // The disc fills 96% of the image and keeps that size at every zoom; s shrinks the part of the
    // sphere spread over it instead. For n = 200, h is 100 and one pixel is 1/96 of the radius.
    const double h = n / 2.0, v = 1.0 / (h * 0.96), s = 1.0 / std::max(zoom, 0.5);
    const double phi0 = latDeg * M_PI / 180, lam0 = lonDeg * M_PI / 180;
    const double sp = std::sin(phi0), cp = std::cos(phi0), sl = std::sin(lam0), cl = std::cos(lam0);
    const auto* map = reinterpret_cast<const uchar*>(mapBuffer_.constData());
    const auto sample = [&](double u, double w) {
        // Stopping at size - 2 keeps the neighbours inside the buffer. On the last column the
        // fraction becomes 1, so its own value is still used.
        const int x0 = std::clamp(int(u), 0, mapWidth_ - 2), y0 = std::clamp(int(w), 0, mapHeight_ - 2);
        const double fx = u - x0, fy = w - y0;
        const uchar* row = map + qsizetype(y0) * mapWidth_ + x0;
        const double top = row[0] * (1 - fx) + row[1] * fx;
        const double bottom = row[mapWidth_] * (1 - fx) + row[mapWidth_ + 1] * fx;
        return (top * (1 - fy) + bottom * fy) / 255.0;
    };

    if (baseSize_ != n) {
        // Light, rim and edge alpha depend on the pixel alone: computed once per size.
        base_.assign(size_t(n) * n, PixelBase{});
        for (int i = 0; i < n; ++i) {
            const double Y = v * (h - (i + 0.5));
            for (int j = 0; j < n; ++j) {
                const double X = v * (j + 0.5 - h);
                const double r2 = X * X + Y * Y;
                // Edge smoothing: alpha is 0.5 exactly on the rim and runs from 1 to 0 over 1.4
                // pixels.
                const double A = r2 > 1.04 ? 0 : std::min((1 - std::sqrt(r2)) / (v * 1.4) + 0.5, 1.0);
                PixelBase& b = base_[size_t(i) * n + j];
                b.x = float(X);
                b.y = float(Y);
                // The entry's alpha stays 0 from the assign above, and the second loop tests for
                // that.
                if (A <= 0.001) continue;  // alpha 0: transparent
                const double Z = r2 < 1 ? std::sqrt(1 - r2) : 0;
                const double d1 = 0.21 * Y - 0.19 * X + 0.959 * Z, d2 = 0.4 * Y - 0.36 * X + 0.843 * Z;
                double d16 = std::max(d1, 0.0);
                d16 *= d16, d16 *= d16, d16 *= d16, d16 *= d16;  // ^16
                const double rim = std::max(1 - Z, 0.0);
                b.alpha = float(A);
                b.z = float(Z);
                b.diffuse = float(d2 >= 0 ? 0.52 * d2 + 0.48 : 0.48);
                b.specular = float(d16 * 0.13);
                b.rim = float(rim * rim * rim);
            }
        }
        baseSize_ = n;
    }

    // Map coordinates as multiply-adds: u = (lam + pi) / 2pi * (W - 1), w = (pi/2 - phi) / pi * (H - 1).
    const double uScale = (mapWidth_ - 1) / (2 * M_PI), uOffset = (mapWidth_ - 1) / 2.0;
    // Latitude 0 falls on the middle row, and north is at the top because phi is subtracted when
    // sampling.
    const double wScale = (mapHeight_ - 1) / M_PI, wOffset = (mapHeight_ - 1) / 2.0;
    QImage img(n, n, QImage::Format_ARGB32_Premultiplied);
    for (int i = 0; i < n; ++i) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(i));
        const PixelBase* row = &base_[size_t(i) * n];
        for (int j = 0; j < n; ++j) {
            const PixelBase& b = row[j];
            if (b.alpha <= 0) {
                line[j] = 0;
                continue;
            }
            const double A = b.alpha, Z = b.z, D = b.diffuse, E = b.rim;
            const double Yz = s * b.y, Xz = s * b.x, rz = Xz * Xz + Yz * Yz;
            // With zoom below 1 the scaled point can leave the unit sphere; the fixed depth avoids
            // the root of a negative number.
            const double Zz = rz < 0.9999 ? std::sqrt(1 - rz) : 0.01;  // sqrt(0.0001)
            // Undoes the camera's tilt, then its turn: the inverse of the rotation in project().
            // Light uses the unscaled b.z, so it stays put when the camera moves or zooms.
            const double phi = fastAsin(std::clamp(cp * Yz + sp * Zz, -1.0, 1.0));
            const double Zp = cp * Zz - sp * Yz;
            const double lam = fastAtan2(cl * Xz + sl * Zp, cl * Zp - sl * Xz);
            const double P = sample(lam * uScale + uOffset, wOffset - phi * wScale);
            // A sample of 0.425 counts as half land. From 0.85 up it is all land, and R rises from
            // 0 to 1 to brighten it.
            const double land = std::min(P / 0.85, 1.0), sea = 1 - land;
            const double R = std::max((P - 0.85) * 20 / 3, 0.0);
            const double latDeg = std::fabs(phi * (180 / M_PI)), lonDeg = std::fabs(lam * (180 / M_PI));
            const double latAbs = latDeg - 30 * std::floor(latDeg * (1.0 / 30)), lonAbs = lonDeg - 30 * std::floor(lonDeg * (1.0 / 30));
            const bool graticule = latAbs < 0.35 || latAbs > 29.65 || lonAbs < 0.35 || lonAbs > 29.65;
            // Grid lines fade out over land and towards the rim.
            const double grid = graticule ? Z * sea * 5 : 0;
            const double S = sea * b.specular;
            const auto channel = [&](double seaC, double landC, double rimC, double specC) {
                // Multiplying by A here is what premultiplies the colour.
                const double c = A * (D * (sea * seaC + land * (R * 28 + landC)) + grid + E * rimC + S * specC);
                return int(std::clamp(c, 0.0, 255.0));
            };
            const int alpha = int(std::clamp(255 * A, 0.0, 255.0));  // premultiplied: no channel above it
            line[j] = qRgba(std::min(channel(14, 54, 66, 180), alpha), std::min(channel(30, 82, 124, 210), alpha),
                            std::min(channel(54, 112, 198, 255), alpha), alpha);
        }
    }
    // Key and image are set together after the whole render. Returned copies share their pixels
    // with the cache until one is written to.
    lastKey_ = key;
    cachedImage_ = img;
    return img;
}

}  // namespace corvane::app
