// Software shading of an orthographic Earth from a grey land mask, with a one-image cache.
#pragma once
#include <QByteArray>
#include <QImage>
#include <array>
#include <optional>
#include <vector>

namespace corvane::app {

class GlobeSphereRenderer {
public:
    // The mask: equirectangular, x from -180 to 180 degrees, y from 90 to -90; land light.
    explicit GlobeSphereRenderer(const QImage& earthMap);
    // The shared renderer over the built-in ":/earth_map.png" resource.
    static GlobeSphereRenderer& shared();

    // size x size premultiplied ARGB; none when there is no map.
    std::optional<QImage> image(int size, double latDeg, double lonDeg, double zoom);

    int mapWidth() const { return mapWidth_; }
    int mapHeight() const { return mapHeight_; }
    int renders() const { return renders_; }  // images shaded (not served from the cache)

private:
    int mapWidth_ = 0;
    int mapHeight_ = 0;
    QByteArray mapBuffer_;
    std::array<int, 4> lastKey_{INT32_MIN, INT32_MIN, INT32_MIN, 0};
    std::optional<QImage> cachedImage_;
    // What each pixel's shading needs that does not depend on the camera, for the current size.
    struct PixelBase {
        float x, y, alpha, z, diffuse, specular, rim;
    };
    std::vector<PixelBase> base_;
    int baseSize_ = 0;
    int renders_ = 0;
};

}  // namespace corvane::app
