/*
 * Paints the panel's own sections and supplies the colours and fonts they share. The widgets hold
 * no copies of engine data: a paint event reads the current state, so they show a change only once
 * someone asks for a repaint. The live header and the history graph pass the samples through the
 * panel model's functions and draw what those return. Colours come from the widget's palette,
 * apart from the fixed orange, red and green.
 */
#include "panel_sections.h"

#include <QPainter>
#include <QPainterPath>

#include "app/controller/corvane_engine.h"
#include "panel_model.h"
#include "symbols.h"

namespace corvane::app {
namespace {

// Without telemetry the network counts as not an airline's, which selects the ground Wi-Fi
// wording.
bool airlineNetwork(const CorvaneEngine* e) { return e->flightTelemetry() && e->flightTelemetry()->isAirlineNetwork(); }

}  // namespace

QColor primaryColour(const QWidget* w) { return w->palette().color(QPalette::WindowText); }

QColor secondaryColour(const QWidget* w) {
    QColor c = primaryColour(w);
    c.setAlphaF(0.55f);
    return c;
}

// The tone arrives as an int and is cast back to Tone. Secondary leaves the switch and gets 65%
// opacity, a little stronger than secondaryColour() at 55%, since it fills the circle behind a
// white icon.
QColor toneColour(const QWidget* w, int tone) {
    switch (Tone(tone)) {
    case Tone::primary: return primaryColour(w);
    case Tone::orange: return kOrange;
    case Tone::red: return kRed;
    case Tone::green: return kGreen;
    case Tone::secondary: break;
    }
    QColor c = secondaryColour(w);
    c.setAlphaF(0.65f);
    return c;
}

QFont panelFont(double px, QFont::Weight weight, bool tabular) {
    QFont f;
    // Qt takes whole pixels here and rejects sizes below 1, so the size is rounded and held at 1
    // or more. Halves round up: 10.5 becomes 11, and 13.5 gives the same size as 14.
    f.setPixelSize(std::max(1, int(std::lround(px))));
    f.setWeight(weight);
    // Just a hint for font matching; it does not force a monospaced family.
    if (tabular) f.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    return f;
}

Divider::Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(9); }

void Divider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor c = primaryColour(this);
    c.setAlphaF(0.35f * 0.3f);
    p.setPen(QPen(c, 1));
    // In a widget 9 px high the line lies at 4.5, so a 1 px pen fills a single pixel row instead
    // of straddling two.
    p.drawLine(QPointF(12, height() / 2.0), QPointF(width() - 12, height() / 2.0));
}

HeaderSection::HeaderSection(CorvaneEngine* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
    setFixedHeight(46);
}

void HeaderSection::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = engine_->flightTelemetry();
    const double left = 16, top = 8;
    double titleBottom = top + 18;
    // Both codes are dereferenced below without another check, so hasRoute() has to guarantee
    // them.
    if (t && t->hasRoute()) {
        p.setFont(panelFont(14, QFont::DemiBold));
        p.setPen(primaryColour(this));
        const QFontMetricsF fm(p.font());
        p.drawText(QPointF(left, top + 14), *t->originIATA);
        // The arrow's place follows the measured width of the first code, since letters differ in
        // width.
        const double ax = left + fm.horizontalAdvance(*t->originIATA) + 4;
        drawSymbol(p, Symbol::arrowRight, QRectF(ax, top + 4, 10, 10), secondaryColour(this));
        p.drawText(QPointF(ax + 14, top + 14), *t->destinationIATA);
    } else {
        p.setFont(panelFont(13.5, QFont::DemiBold));
        p.setPen(primaryColour(this));
        p.drawText(QPointF(left, top + 14), QStringLiteral("Corvane WiFi"));
    }
    if (t) {
        if (const auto detail = t->networkDetail()) {
            p.setFont(panelFont(11));
            p.setPen(secondaryColour(this));
            // A long detail is cut with an ellipsis to the same width as its rectangle, 176 px in
            // a 296 px panel.
            p.drawText(QRectF(left, titleBottom + 2, width() - 120, 16), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(p.font()).elidedText(*detail, Qt::ElideRight, width() - 120));
        }
    }
    // The figures on the right belong to a live tunnel, so nothing from an earlier connection is
    // drawn after a disconnect.
    if (!engine_->isConnected()) return;
    const PoolStats& s = engine_->stats();
    const QRectF right(width() - 116, top, 100, 16);
    // Zero means there is nothing to show yet. The byte count below keeps its own row, 17 px
    // lower, even when this one is blank.
    if (s.avg_rtt_ms != 0) {
        p.setFont(panelFont(11.5, QFont::Medium, true));
        p.setPen(primaryColour(this));
        p.drawText(right, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("%1 ms").arg(s.avg_rtt_ms));
    }
    if (s.tx_bytes + s.rx_bytes != 0) {
        p.setFont(panelFont(10.5, QFont::Normal, true));
        p.setPen(secondaryColour(this));
        p.drawText(right.translated(0, 17), Qt::AlignRight | Qt::AlignVCenter, CorvaneEngine::formatBytes(s.tx_bytes + s.rx_bytes));
    }
}

// The whole strip is the button. "Download" is painted text, not a control of its own, so a click
// anywhere on the strip counts.
UpdateNotice::UpdateNotice(CorvaneEngine* engine, QWidget* parent) : QAbstractButton(parent), engine_(engine) {
    setFixedHeight(30);
    setCursor(Qt::PointingHandCursor);
}

void UpdateNotice::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(16, 3, -16, -3);
    QColor fill = palette().color(QPalette::Highlight);
    fill.setAlphaF(0.12f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, 7, 7);
    const QColor accent = palette().color(QPalette::Highlight);
    drawSymbol(p, Symbol::download, QRectF(box.left() + 8, box.center().y() - 6, 12, 12), accent);
    p.setFont(panelFont(11, QFont::Medium));
    p.setPen(primaryColour(this));
    // The version may be unset if a paint comes while the notice is being hidden; the empty
    // fallback avoids dereferencing it.
    const QString text = QStringLiteral("Update v%1 available").arg(engine_->availableUpdateVersion().value_or(QString()));
    p.drawText(box.adjusted(26, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
    p.setPen(accent);
    p.drawText(box.adjusted(0, 0, -10, 0), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Download"));
}

// The pointer must stay valid for as long as the button can paint. The button only reads the flag;
// its owner changes it on a click and requests the repaint.
LiveHeaderButton::LiveHeaderButton(CorvaneEngine* engine, const bool* open, QWidget* parent)
    : QAbstractButton(parent), engine_(engine), open_(open) {
    setFixedHeight(44);
    setCursor(Qt::PointingHandCursor);
}

void LiveHeaderButton::paintEvent(QPaintEvent*) {
    // Set while painting, so the tooltip follows the switch without a call of its own.
    setToolTip(*open_ ? QStringLiteral("Hide response history") : QStringLiteral("Show response history"));
    const auto& samples = engine_->perfSamples();
    const LiveFigures f = liveFigures(samples);
    // The figures go in together with a flag for "any samples at all", which lets the header tell
    // "still measuring" from "measured, but no ratio".
    const LiveHeader h =
        liveHeader(engine_->tunnelHealth(), f, !samples.isEmpty(), airlineNetwork(engine_), engine_->recentHandoffLabel());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Radius 13 with a left margin of 16 puts the circle at x 16 to 42; the text starts 9 px after
    // it, at 51.
    const QPointF circle(16 + 13, height() / 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(toneColour(this, int(h.accent)));
    p.drawEllipse(circle, 13, 13);
    const Symbol icon = h.icon == HealthIcon::bars              ? Symbol::bars
                        : h.icon == HealthIcon::antenna         ? Symbol::antenna
                        : h.icon == HealthIcon::arrival         ? Symbol::arrival
                        : h.icon == HealthIcon::wifiExclamation ? Symbol::wifiExclamation
                                                                : Symbol::wifiSlash;
    drawSymbol(p, icon, QRectF(circle.x() - 6.5, circle.y() - 6.5, 13, 13), Qt::white);
    const double x = circle.x() + 13 + 9;
    p.setFont(panelFont(13, QFont::DemiBold, true));
    p.setPen(toneColour(this, int(h.headlineTone)));
    // The 40 px kept free on the right hold the plus or minus sign, which ends 20 px from the
    // edge.
    p.drawText(QRectF(x, 5, width() - x - 40, 18), Qt::AlignLeft | Qt::AlignVCenter, h.headline);
    p.setFont(panelFont(10.5));
    p.setPen(secondaryColour(this));
    p.drawText(QRectF(x, 23, width() - x - 40, 15), Qt::AlignLeft | Qt::AlignVCenter, h.subtitle);
    drawSymbol(p, *open_ ? Symbol::minus : Symbol::plus, QRectF(width() - 16 - 20 + 4, height() / 2.0 - 6, 12, 12),
               secondaryColour(this));
}

HistoryGraph::HistoryGraph(CorvaneEngine* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
    setFixedHeight(76);
}

void HistoryGraph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& samples = engine_->perfSamples();
    const QRectF row(16, 4, width() - 32, 52);
    p.setFont(panelFont(8.5, QFont::Medium, true));
    p.setPen(secondaryColour(this));
    // The first 18 px of the row are for the scale labels; the bars get the rest, 246 px in a 296
    // px panel.
    const QRectF graph(row.left() + 18, row.top(), row.width() - 18, row.height());
    // Each scale label centred on its line: 3x, 2x and 1x at a third of the bar height apart
    // (the bars' scale in speedupBars).
    const double lineSpan = std::max(graph.height() - 6, 1.0);
    const char* scale[] = {"3\u00d7", "2\u00d7", "1\u00d7"};
    for (int i = 0; i < 3; ++i) {
        // The row is 52 high, so lineSpan is 46 and the labels centre on y 8, about 23.3 and about
        // 38.7.
        const double y = graph.top() + 4 + lineSpan * i / 3;
        p.drawText(QRectF(row.left(), y - 8, 16, 16), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(scale[i]));
    }
    // The scale is already drawn at this point, so an empty graph keeps its labels and shows the
    // message in place of lines, bars and legend.
    if (samples.isEmpty()) {
        p.setFont(panelFont(10.5));
        p.drawText(graph, Qt::AlignCenter, QStringLiteral("Measuring speed\u2026"));
        return;
    }
    const double W = graph.width(), H = graph.height(), P = std::max(H - 6, 1.0);
    const QColor primary = primaryColour(this);
    // speedupBars() counts from the graph's own corner, so the origin moves there for the lines
    // and bars.
    p.translate(graph.topLeft());
    // Lines at 3x, 2x, 1x and the base. A bar for ratio 1 is a third of P high, so its top meets
    // the line at two thirds; that one is dashed and stronger, as the mark for "no faster than
    // direct".
    for (double f : {0.0, 1.0 / 3, 2.0 / 3, 1.0}) {
        QColor c = primary;
        const bool one = std::abs(f - 2.0 / 3) < 1e-9;
        c.setAlphaF(one ? 0.16f : 0.07f);
        QPen pen(c, 0.5);
        if (one) pen.setDashPattern({6, 6});  // 3 on, 3 off at half a point
        p.setPen(pen);
        p.drawLine(QPointF(0, 4 + P * f), QPointF(W, 4 + P * f));
    }
    p.setPen(Qt::NoPen);
    for (const Bar& b : speedupBars(samples, W, H, primary)) {
        QColor c = b.colour;
        c.setAlphaF(float(b.opacity));
        p.setBrush(c);
        p.drawRoundedRect(b.rect, b.radius, b.radius);
    }
    // The legend is placed in widget coordinates again, so the shifted origin has to go first.
    p.resetTransform();
    p.setFont(panelFont(10));
    p.setPen(secondaryColour(this));
    const QRectF legend(16, row.bottom() + 3, width() - 32, 14);
    // Legend and time span share one rectangle, aligned to opposite ends.
    p.drawText(legend, Qt::AlignLeft | Qt::AlignVCenter, historyLegend(liveFigures(samples), airlineNetwork(engine_)));
    p.drawText(legend, Qt::AlignRight | Qt::AlignVCenter, timeSpanLabel(samples));
}

}  // namespace corvane::app
