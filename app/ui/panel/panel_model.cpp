/*
 * Derives the live section's figures, texts and bars from the sample list without touching a
 * widget. liveFigures() condenses the samples first; liveHeader() and historyLegend() then choose
 * their words from those figures, while speedupBars() and timeSpanLabel() work on the samples
 * directly. Lists run from oldest to newest, so the recent windows are taken from the end. An
 * absent time in a sample means that the probe got no answer.
 */
#include "panel_model.h"

#include <algorithm>

namespace corvane::app {

// The three counters cover the whole list, the ratio looks at the newest 12 samples and the green
// count at the newest 16.
LiveFigures liveFigures(const QList<PerfSample>& samples) {
    LiveFigures f;
    for (const PerfSample& s : samples) {
        if (!s.rawMs && s.corvaneMs) ++f.avoided;
        if (!s.rawMs && !s.corvaneMs) ++f.drops;
        if (s.rawMs && !s.corvaneMs) ++f.retries;
    }
    double raw = 0, tunnel = 0;
    bool any = false;
    for (qsizetype i = std::max<qsizetype>(0, samples.size() - 12); i < samples.size(); ++i) {
        const PerfSample& s = samples[i];
        // Incomplete samples inside the window are skipped, not replaced by older ones. A tunnel
        // time of 0 is skipped too, as it would count as infinitely fast.
        if (s.rawMs && s.corvaneMs && *s.corvaneMs > 0) {
            raw += *s.rawMs;
            tunnel += *s.corvaneMs;
            any = true;
        }
    }
    // A ratio of sums gives slow samples more weight than an average of ratios would. Direct 100
    // and 900 ms against tunnel 50 and 300 ms gives 1000 / 350, about 2.9. With no usable sample
    // the ratio stays unset, which differs from 1.
    if (any) f.ratio = raw / tunnel;
    for (qsizetype i = std::max<qsizetype>(0, samples.size() - 16); i < samples.size(); ++i) {
        const PerfSample& s = samples[i];
        // This is the rule by which speedupBars() picks green; the 1.06 and the 16 must change in
        // both places together.
        if ((!s.rawMs && s.corvaneMs) || (s.rawMs && s.corvaneMs && *s.corvaneMs > 0 && double(*s.rawMs) / *s.corvaneMs >= 1.06))
            ++f.greenBars;
    }
    return f;
}

static QString timeouts(int n) { return QStringLiteral("%1 timeout%2 avoided").arg(n).arg(n == 1 ? "" : "s"); }

// A health state other than healthy settles the whole header in the switch. Only a healthy tunnel
// goes on to the figures, with icon and headline tone left at their defaults.
LiveHeader liveHeader(TunnelHealth health, const LiveFigures& f, bool sampled, bool airline,
                      const std::optional<QString>& handoff) {
    switch (health) {
    case TunnelHealth::switchingRelay:
        return {QStringLiteral("Switching relay\u2026"), QStringLiteral("Finding fastest link"), HealthIcon::antenna,
                Tone::orange, Tone::orange};
    case TunnelHealth::beamHandoff:
        return {QStringLiteral("Satellite handoff"), QStringLiteral("Auto-resuming"), HealthIcon::antenna, Tone::orange,
                Tone::orange};
    case TunnelHealth::lowAltitude:
        return {QStringLiteral("Below Wi-Fi altitude"), QStringLiteral("Satellite paused"), HealthIcon::arrival, Tone::red,
                Tone::red};
    case TunnelHealth::captivePortal:
        return {airline ? QStringLiteral("Airline Wi-Fi sign-in needed") : QStringLiteral("Wi-Fi sign-in needed"),
                airline ? QStringLiteral("Open airline portal") : QStringLiteral("Open Wi-Fi login page"),
                HealthIcon::wifiExclamation, Tone::orange, Tone::orange};
    case TunnelHealth::cabinOffline:
        return {airline ? QStringLiteral("Cabin Wi-Fi offline") : QStringLiteral("Wi-Fi offline"),
                QStringLiteral("Will resume automatically"), HealthIcon::wifiSlash, Tone::red, Tone::red};
    case TunnelHealth::healthy:
        break;
    }
    LiveHeader h;
    // The circle needs more than the headline does: a ratio of 1.07 with no avoided timeouts reads
    // "1.1× faster" beside a circle that is still secondary.
    h.accent = (f.avoided > 0 || (f.ratio && *f.ratio >= 1.12)) ? Tone::green : Tone::secondary;
    const bool fast = f.ratio && *f.ratio >= 1.05;
    // The order sets the priority: a recent handoff hides any figure, and a speed-up is preferred
    // to avoided timeouts. Past the airline check the ratio is tested for presence before it is
    // dereferenced.
    if (handoff) h.headline = *handoff;
    else if (!sampled) h.headline = QStringLiteral("Measuring\u2026");
    else if (fast) h.headline = QString::asprintf("%.1f\u00d7 faster", *f.ratio);
    else if (f.avoided > 0) h.headline = timeouts(f.avoided);
    else if (!airline) h.headline = QStringLiteral("Direct Wi-Fi is fast");
    else if (!f.ratio) h.headline = QStringLiteral("Connected");
    // Never "faster" when the tunnel was slower.
    else if (*f.ratio >= 1.0) h.headline = QString::asprintf("%.1f\u00d7 faster", *f.ratio);
    else h.headline = QStringLiteral("No speed-up right now");

    if (handoff) h.subtitle = QStringLiteral("Auto-switched to fastest relay");
    else if (!sampled) h.subtitle = QStringLiteral("Measuring Wi-Fi speed");
    else if (fast && f.avoided > 0) h.subtitle = QStringLiteral("Response time \u00b7 ") + timeouts(f.avoided);
    else if (!airline)
        h.subtitle = (f.avoided == 0 && !fast) ? QStringLiteral("Fast ground Wi-Fi")
                                               : QStringLiteral("Response time vs. direct Wi-Fi");
    else h.subtitle = QStringLiteral("Response time vs. cabin Wi-Fi");
    return h;
}

// Red and amber together leave green out. With neither, the text names no colour, even if green
// bars are present.
QString historyLegend(const LiveFigures& f, bool airline) {
    // Each colour named only when the graph shows it.
    const QString green = f.greenBars > 0 ? QStringLiteral("Green: faster response \u00b7 ") : QString();
    if (f.drops > 0 && f.retries > 0) return QStringLiteral("Red: Wi-Fi drop \u00b7 Amber: relay retry");
    if (f.drops > 0) return green + QStringLiteral("Red: Wi-Fi drop");
    if (f.retries > 0) return green + QStringLiteral("Amber: relay retry");
    return airline ? QStringLiteral("Response time vs. cabin Wi-Fi") : QStringLiteral("Response time vs. direct Wi-Fi");
}

QString timeSpanLabel(const QList<PerfSample>& samples) {
    if (samples.size() < 2) return QStringLiteral("Just now");
    // Whole seconds, rounded down: 59 gives "Last 59s" and 119 gives "Last 1m". Spans under two
    // seconds, or negative ones after a clock change, show as 1s.
    const qint64 n = samples.front().time.msecsTo(samples.back().time) / 1000;
    if (n > 59) return QStringLiteral("Last %1m").arg(n / 60);
    return QStringLiteral("Last %1s").arg(n < 2 ? 1 : n);
}

QList<Bar> speedupBars(const QList<PerfSample>& samples, double W, double H, const QColor& primary) {
    const double P = std::max(H - 6, 1.0);
    QList<Bar> bars;
    const qsizetype first = std::max<qsizetype>(0, samples.size() - 16);
    for (qsizetype k = first; k < samples.size(); ++k) {
        const PerfSample& s = samples[k];
        // The newest sample takes slot 15 at the right edge and older ones go leftwards. With five
        // samples the oldest lands in slot 11, leaving slots 0 to 10 empty.
        const int slot = int(15 - (samples.size() - 1 - k));
        const double x = slot * (W - 9) / 15;
        const auto standing = [&](double height, QColor c, double opacity) {
            return Bar{QRectF(x, H - 2 - height, 9, height), c, opacity, 2.5};
        };
        const auto marker = [&](QColor c) { return Bar{QRectF(x, H - 6, 9, 4), c, 0.85, 2}; };
        if (s.rawMs && s.corvaneMs && *s.corvaneMs > 0) {
            const double q = double(*s.rawMs) / *s.corvaneMs;
            // Full height stands for 3x. The ratio is held between 0.5 and 3, so one extreme
            // sample cannot leave the graph and a slow one stays visible. With H = 52, P is 46 and
            // a ratio of 2 gives a bar about 30.7 high.
            const double height = std::max(P * std::min(std::max(q, 0.5), 3.0) / 3, 5.0);
            if (q >= 1.25) bars << standing(height, kGreen, 1);
            else if (q >= 1.06) bars << standing(height, kGreen, 0.68);
            else bars << standing(height, primary, 0.24);
        } else if (s.rawMs && s.corvaneMs) {
            // Both answered but the tunnel time is not above 0, so no ratio can be formed; the bar
            // is drawn neutral at the 1x height.
            bars << standing(std::max(P / 3, 5.0), primary, 0.24);
        } else if (!s.rawMs && s.corvaneMs) {
            // Only the tunnel answered, which counts as the best case: full height in full green.
            bars << standing(std::max(P, 5.0), kGreen, 1);
        } else if (s.rawMs) {
            bars << marker(kOrange);
        } else {
            bars << marker(kRed);
        }
    }
    return bars;
}

}  // namespace corvane::app
