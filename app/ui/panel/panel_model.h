// What the menu panel shows, derived from the controller's state: figures of the live section,
// its texts and colours, the history graph's bars and the time-span label. No widgets here.
#pragma once
#include <QColor>
#include <QList>
#include <QRectF>
#include <QString>
#include <optional>

#include "app/controller/perf_sample.h"

namespace corvane::app {

inline const QColor kOrange = QColor::fromRgbF(1.0f, 0.62f, 0.04f);
inline const QColor kRed = QColor::fromRgbF(1.0f, 0.27f, 0.23f);
inline const QColor kGreen = QColor::fromRgbF(0.19f, 0.8f, 0.35f);

struct LiveFigures {
    int avoided = 0;  // direct failed, tunnel answered
    int drops = 0;    // both failed
    int retries = 0;  // direct answered, tunnel failed
    std::optional<double> ratio;  // sum(raw) / sum(tunnel) over the last 12 complete samples
    int greenBars = 0;            // bars the graph draws green (of the newest 16)
};
LiveFigures liveFigures(const QList<PerfSample>& samples);

enum class HealthIcon { bars, antenna, arrival, wifiExclamation, wifiSlash };
enum class Tone { primary, secondary, orange, red, green };

struct LiveHeader {
    QString headline;
    QString subtitle;
    HealthIcon icon = HealthIcon::bars;
    Tone headlineTone = Tone::primary;
    Tone accent = Tone::secondary;  // the circle behind the icon
};
LiveHeader liveHeader(TunnelHealth health, const LiveFigures& f, bool sampled, bool airline,
                      const std::optional<QString>& recentHandoffLabel);

// The legend under the history graph.
QString historyLegend(const LiveFigures& f, bool airline);
// "Just now", "Last 12s", "Last 3m".
QString timeSpanLabel(const QList<PerfSample>& samples);

struct Bar {
    QRectF rect;
    QColor colour;
    double opacity = 1;
    double radius = 2.5;
};
// The newest 16 samples as bars in a W x H area, right-aligned; primary is the text colour.
QList<Bar> speedupBars(const QList<PerfSample>& samples, double width, double height, const QColor& primary);

}  // namespace corvane::app
