// Small pictograms drawn with the painter (no icon theme needed): each fills or strokes inside
// the given square in the painter's current colour.
#pragma once
#include <QColor>
#include <QRectF>

class QPainter;

namespace corvane::app {

enum class Symbol { bars, antenna, arrival, wifi, wifiExclamation, wifiSlash, download, gear, closeCircle, xmark,
                    plus, minus, arrowRight, airplane };

void drawSymbol(QPainter& p, Symbol s, const QRectF& box, const QColor& colour);

}  // namespace corvane::app
