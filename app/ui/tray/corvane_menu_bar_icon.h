// The tray icon, drawn in code: two arcs and an aircraft; faint while disconnected. Only the
// alpha carries the design: it is drawn in the tray's text colour (light or dark panels), with a
// thin halo of the opposite lightness so it stays legible when the tint guess is wrong. An
// orange dot marks trouble (an error, a tunnel reconnecting).
#pragma once
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>

class QPainter;

namespace corvane::app {

struct CorvaneAeroGlyph {
    // The aircraft outline, nose along +x, about 11.5 units long.
    static QPainterPath path();
};

struct CorvaneMenuBarIcon {
    // Draws the 18 x 18 design into the painter's current coordinates.
    static void draw(QPainter& p, bool connected, const QColor& tint, bool marked = false);
    // An image of 18 x 18 points at the given device pixel ratio.
    static QImage image(bool connected, const QColor& tint, qreal dpr = 2.0, bool marked = false);
    static QIcon icon(bool connected, const QColor& tint, bool marked = false);
};

}  // namespace corvane::app
