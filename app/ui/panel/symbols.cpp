/*
 * Draws each pictogram from strokes, arcs and filled shapes whose sizes derive from the given box,
 * so one routine serves any icon size. drawSymbol() sets up a round-capped pen and an empty brush,
 * and each case either strokes with these or swaps them for a fill. The Wi-Fi cases share
 * wifiArcs(), and the arrival case calls drawSymbol() again for its aircraft. Whatever a case does
 * to the painter is undone by the closing restore, so cases change pen, brush and transform
 * freely.
 */
#include "symbols.h"

#include <QPainter>
#include <QPainterPath>

#include "tray/corvane_menu_bar_icon.h"

namespace corvane::app {
namespace {

// Both arcs are centred on the dot, 12% of the height above the bottom edge. Qt counts angles in
// sixteenths of a degree, counter-clockwise from three o'clock, so a start of 45 and a span of 90
// give the quarter that opens upwards. A box 20 wide gets radii of 10.2 and 6.6.
void wifiArcs(QPainter& p, const QRectF& b, double w) {
    const QPointF base(b.center().x(), b.bottom() - b.height() * 0.12);
    for (double r : {0.85, 0.55}) {
        const double rr = b.width() * r * 0.6;
        p.drawArc(QRectF(base.x() - rr, base.y() - rr, 2 * rr, 2 * rr), 45 * 16, 90 * 16);
    }
    // The brush stays filled on return; the callers draw just lines and points afterwards, which
    // don't use it.
    p.setBrush(p.pen().color());
    p.drawEllipse(base, w, w);
}

}  // namespace

void drawSymbol(QPainter& p, Symbol s, const QRectF& b, const QColor& c) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Stroke width follows the box but stays at 1 or more: a box 18 wide gives 2, and one 6 wide
    // gives 1 instead of 0.67.
    const double w = std::max(1.0, b.width() / 9);
    QPen pen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QPointF m = b.center();
    const double u = b.width() / 10;
    switch (s) {
    case Symbol::bars:
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        for (int i = 0; i < 3; ++i) {
            // Heights are 40%, 65% and 90% of the box, and the left edges fall at 1u, 4u and 7u.
            // In a 20 by 20 box the bars are 8, 13 and 18 tall, and the last just touches the top
            // edge.
            const double h = b.height() * (0.4 + 0.25 * i);
            p.drawRoundedRect(QRectF(b.left() + u * (1 + 3 * i), b.bottom() - u - h, u * 2, h), u * 0.5, u * 0.5);
        }
        break;
    case Symbol::antenna:
        p.drawLine(QPointF(m.x(), m.y()), QPointF(m.x(), b.bottom() - u));
        for (double r : {2.2, 4.0}) {
            // The span from 135 degrees faces left and the one from -45 faces right, leaving gaps
            // above and below for the mast.
            p.drawArc(QRectF(m.x() - r * u, m.y() - r * u, 2 * r * u, 2 * r * u), 135 * 16, 90 * 16);
            p.drawArc(QRectF(m.x() - r * u, m.y() - r * u, 2 * r * u, 2 * r * u), -45 * 16, 90 * 16);
        }
        p.setBrush(c);
        p.drawEllipse(m, u * 0.8, u * 0.8);
        break;
    case Symbol::arrival:
        // The nested call restores the painter, so the pen set above is still there for the ground
        // line. Cutting 2u off the height also flattens the aircraft, to 8 by 10 in a square box.
        drawSymbol(p, Symbol::airplane, b.adjusted(0, 0, 0, -2 * u), c);
        p.drawLine(QPointF(b.left() + u, b.bottom() - u), QPointF(b.right() - u, b.bottom() - u));
        break;
    case Symbol::wifi:
        wifiArcs(p, b, w);
        break;
    case Symbol::wifiExclamation:
        // The arcs give up 3u on the right to the exclamation mark but keep the full box's stroke
        // width, so both parts look equally heavy.
        wifiArcs(p, b.adjusted(0, 0, -3 * u, 0), w);
        p.drawLine(QPointF(b.right() - u, b.top() + u), QPointF(b.right() - u, b.bottom() - 3.5 * u));
        // The round cap turns this single point into a dot as wide as the stroke.
        p.drawPoint(QPointF(b.right() - u, b.bottom() - u * 1.2));
        break;
    case Symbol::wifiSlash:
        wifiArcs(p, b, w);
        p.drawLine(QPointF(b.left() + u, b.top() + u), QPointF(b.right() - u, b.bottom() - u));
        break;
    case Symbol::download:
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(b.adjusted(u * 0.3, u * 0.3, -u * 0.3, -u * 0.3));
        p.setPen(QPen(Qt::white, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(m.x(), m.y() - 2.5 * u), QPointF(m.x(), m.y() + 2.5 * u));
        p.drawPolyline(QPolygonF({QPointF(m.x() - 2 * u, m.y() + 0.5 * u), QPointF(m.x(), m.y() + 2.5 * u),
                                  QPointF(m.x() + 2 * u, m.y() + 0.5 * u)}));
        break;
    case Symbol::gear:
        for (int i = 0; i < 8; ++i) {
            // Each tooth starts from the saved transform; otherwise the translations and rotations
            // would add up from one tooth to the next.
            p.save();
            p.translate(m);
            p.rotate(45 * i);
            p.drawLine(QPointF(0, -3 * u), QPointF(0, -4.4 * u));
            p.restore();
        }
        p.drawEllipse(m, 3 * u, 3 * u);
        p.drawEllipse(m, 1.2 * u, 1.2 * u);
        break;
    case Symbol::closeCircle:
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(b.adjusted(u * 0.3, u * 0.3, -u * 0.3, -u * 0.3));
        p.setPen(QPen(Qt::white, w, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(m + QPointF(-2 * u, -2 * u), m + QPointF(2 * u, 2 * u));
        p.drawLine(m + QPointF(2 * u, -2 * u), m + QPointF(-2 * u, 2 * u));
        break;
    case Symbol::xmark:
        p.drawLine(m + QPointF(-3 * u, -3 * u), m + QPointF(3 * u, 3 * u));
        p.drawLine(m + QPointF(3 * u, -3 * u), m + QPointF(-3 * u, 3 * u));
        break;
    case Symbol::plus:
        p.drawLine(m + QPointF(-3.5 * u, 0), m + QPointF(3.5 * u, 0));
        p.drawLine(m + QPointF(0, -3.5 * u), m + QPointF(0, 3.5 * u));
        break;
    case Symbol::minus:
        p.drawLine(m + QPointF(-3.5 * u, 0), m + QPointF(3.5 * u, 0));
        break;
    case Symbol::arrowRight:
        p.drawLine(m + QPointF(-4 * u, 0), m + QPointF(4 * u, 0));
        p.drawPolyline(QPolygonF({m + QPointF(1 * u, -3 * u), m + QPointF(4 * u, 0), m + QPointF(1 * u, 3 * u)}));
        break;
    case Symbol::airplane: {
        // The icon's aircraft outline, nose along +x, scaled into the box.
        p.translate(m);
        // 12.5 units of the outline span the box, so a box 25 wide doubles it.
        p.scale(b.width() / 12.5, b.height() / 12.5);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawPath(CorvaneAeroGlyph::path());
        break;
    }
    }
    p.restore();
}

}  // namespace corvane::app
