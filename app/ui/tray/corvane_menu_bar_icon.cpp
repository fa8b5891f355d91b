/*
 * Builds the tray icon as vector drawing, with no image file behind it. icon() asks image() for
 * one picture per pixel ratio, image() sets up a transparent canvas, and draw() paints the arcs,
 * the aircraft from path() and the optional dot onto it. Nothing is kept between calls, and draw()
 * restores the painter it is given.
 */
#include "corvane_menu_bar_icon.h"

#include <QPainter>
#include <QPixmap>
#include <cmath>

namespace corvane::app {

QPainterPath CorvaneAeroGlyph::path() {
    QPainterPath p;
    p.moveTo(5.8, 0);
    p.cubicTo(5.3, -0.75, 3.7, -1.05, 2.0, -1.05);
    // The points run along one side to the tail notch at (-4.6, 0) and come back mirrored in y, so
    // a change to one half needs the same change in the other.
    for (const auto& [x, y] : {std::pair{-0.8, -5.4}, {-2.3, -5.4}, {-0.6, -1.0}, {-3.3, -0.8}, {-4.7, -2.5},
                               {-5.7, -2.5}, {-4.6, 0.0}, {-5.7, 2.5}, {-4.7, 2.5}, {-3.3, 0.8}, {-0.6, 1.0},
                               {-2.3, 5.4}, {-0.8, 5.4}, {2.0, 1.05}})
        p.lineTo(x, y);
    p.cubicTo(3.7, 1.05, 5.3, 0.75, 5.8, 0);
    p.closeSubpath();
    p.setFillRule(Qt::WindingFill);
    return p;
}

void CorvaneMenuBarIcon::draw(QPainter& p, bool connected, const QColor& tint, bool marked) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const auto colour = [&](double opacity) {
        QColor c = tint;
        // Opacity scales the tint's own alpha: a tint at 0.8 drawn at 0.45 ends up at 0.36.
        c.setAlphaF(float(tint.alphaF() * opacity));
        return c;
    };
    // The halo: the same shapes, wider, in the opposite lightness.
    const QColor halo = tint.lightnessF() > 0.5 ? QColor(0, 0, 0, 200) : QColor(255, 255, 255, 200);
    const QPointF centre(8.2, 9.8);
    const auto arc = [&](double radius, double width, const QColor& c) {
        // From -84 to -6 degrees with y growing downwards: Qt counts angles the other way.
        QPen pen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
        p.drawArc(box, 84 * 16, -78 * 16);
    };
    // Each halo is 1.6 wider than its arc, which leaves 0.8 showing on either side.
    arc(8.2, 3.1, halo);
    arc(5.4, 3.15, halo);
    arc(8.2, 1.5, colour(connected ? 1.0 : 0.45));
    arc(5.4, 1.55, colour(connected ? 1.0 : 0.55));
    p.save();
    // Moving before turning makes the aircraft rotate about its own origin; -45 degrees points the
    // nose to the upper right.
    p.translate(6.9, 11.1);
    p.rotate(-45);
    // The halo under the aircraft, then the aircraft itself: a pen on the shape would eat its
    // thin wings.
    p.setPen(QPen(halo, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(halo);
    p.drawPath(CorvaneAeroGlyph::path());
    p.setPen(Qt::NoPen);
    p.setBrush(colour(connected ? 1.0 : 0.85));
    p.drawPath(CorvaneAeroGlyph::path());
    p.restore();
    // The rotation is undone by now, so the dot sits in icon coordinates; 14.5 + 3 + half the pen
    // reaches exactly 18, the edge.
    if (marked) {
        p.setPen(QPen(halo, 1.0));
        p.setBrush(QColor::fromRgbF(1.0f, 0.62f, 0.04f));
        p.drawEllipse(QPointF(14.5, 14.5), 3.0, 3.0);
    }
    p.restore();
}

QImage CorvaneMenuBarIcon::image(bool connected, const QColor& tint, qreal dpr, bool marked) {
    // Rounding handles fractional ratios: 1.25 gives 22.5, hence 23 pixels.
    const int px = int(std::lround(18 * dpr));
    QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    // Must be set before the painter is opened, so that draw() can work in 18 x 18 units at any
    // ratio.
    img.setDevicePixelRatio(dpr);
    QPainter p(&img);
    draw(p, connected, tint, marked);
    return img;
}

QIcon CorvaneMenuBarIcon::icon(bool connected, const QColor& tint, bool marked) {
    QIcon icon;
    for (qreal dpr : {1.0, 2.0}) {
        QPixmap pm = QPixmap::fromImage(image(connected, tint, dpr, marked));
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace corvane::app
