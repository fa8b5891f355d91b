#!/usr/bin/python3
"""Rasterises Natural Earth's 1:110m countries (public domain) into the globe's land mask:
a 1024x512 equirectangular 8-bit grey PNG, land 255, sea 0, anti-aliased coasts.

The shapefile comes from Debian's python3-geopandas package, unpacked without installing it:
    apt-get install python3-pyshp python3-pil
    apt-get download python3-geopandas && dpkg -x python3-geopandas_*.deb /tmp/gpd
    scripts/make_earth_map.py /tmp/gpd app/ui/resources/earth_map.png
"""
import glob
import sys

import shapefile  # pyshp
from PIL import Image, ImageChops, ImageDraw

W, H, SS = 1024, 512, 4  # output size and supersampling factor


def ring_area(points):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1])) / 2


def to_pixels(points):
    return [((lon + 180) / 360 * W * SS, (90 - lat) / 180 * H * SS) for lon, lat in points]


def main(root, out):
    shp = glob.glob(f"{root}/**/naturalearth_lowres/*.shp", recursive=True)
    if not shp:
        sys.exit(f"no naturalearth_lowres shapefile under {root}")
    land = Image.new("L", (W * SS, H * SS), 0)
    for shape in shapefile.Reader(shp[0]).shapes():
        country = Image.new("L", land.size, 0)
        draw = ImageDraw.Draw(country)
        parts = list(shape.parts) + [len(shape.points)]
        for start, end in zip(parts, parts[1:]):
            ring = shape.points[start:end]
            # Shapefile rings: clockwise (negative area here, y up) is land, counter-clockwise a hole.
            draw.polygon(to_pixels(ring), fill=255 if ring_area(ring) < 0 else 0)
        land = ImageChops.lighter(land, country)
    land.resize((W, H), Image.BOX).save(out, optimize=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
