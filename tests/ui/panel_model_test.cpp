// What the panel derives from the samples: figures, texts, bars and the time span.
#include <gtest/gtest.h>

#include "panel/panel_model.h"

using namespace corvane::app;

namespace {
// Builds a sample from the direct time and the tunnel time, where nullopt stands for no answer.
// Times count from a fixed UTC instant, so spans come out exact whatever the clock or time zone of
// the machine.
PerfSample s(std::optional<int> raw, std::optional<int> tunnel, int atSecs = 0, bool captive = false) {
    return {QUuid::createUuid(), QDateTime::fromSecsSinceEpoch(1'800'000'000 + atSecs, Qt::UTC), raw, tunnel, captive};
}
}  // namespace

TEST(PanelModel, RatioAndHeadlines) {
    // Each pair has the ratio 2.0, so the expected figure does not depend on how the samples are
    // combined.
    const QList<PerfSample> three = {s(400, 200), s(300, 150), s(500, 250)};
    const LiveFigures f = liveFigures(three);
    ASSERT_TRUE(f.ratio);
    EXPECT_DOUBLE_EQ(*f.ratio, 2.0);
    const LiveHeader h = liveHeader(TunnelHealth::healthy, f, true, true, std::nullopt);
    EXPECT_EQ(h.headline, QStringLiteral("2.0\u00d7 faster"));
    EXPECT_EQ(h.accent, Tone::green);

    // The airline flag picks the wording, "cabin Wi-Fi" or "direct Wi-Fi", and also what is said
    // when the tunnel brings no gain.
    struct Case { const char* name; QList<PerfSample> samples; bool airline; const char* headline; const char* subtitle; };
    // In "faster and avoided" only the first sample has both times, giving 600 / 200 = 3.0; the
    // other counts as an avoided timeout. On an airline 100 / 98 is about 1.02 and still reads
    // "1.0× faster", while 100 / 154, about 0.65, reads as no speed-up.
    const Case cases[] = {
        {"no samples", {}, true, "Measuring\u2026", "Measuring Wi-Fi speed"},
        {"one avoided", {s(std::nullopt, 300)}, true, "1 timeout avoided", "Response time vs. cabin Wi-Fi"},
        {"two avoided", {s(std::nullopt, 300), s(std::nullopt, 280)}, false, "2 timeouts avoided", "Response time vs. direct Wi-Fi"},
        {"faster and avoided", {s(600, 200), s(std::nullopt, 250)}, true, "3.0\u00d7 faster", "Response time \u00b7 1 timeout avoided"},
        {"ground, even", {s(100, 100)}, false, "Direct Wi-Fi is fast", "Fast ground Wi-Fi"},
        {"airline, slower", {s(100, 154)}, true, "No speed-up right now", "Response time vs. cabin Wi-Fi"},
        {"airline, level", {s(100, 98)}, true, "1.0\u00d7 faster", "Response time vs. cabin Wi-Fi"},
        {"airline, retries only", {s(100, std::nullopt)}, true, "Connected", "Response time vs. cabin Wi-Fi"},
    };
    for (const auto& c : cases) {
        const LiveHeader got = liveHeader(TunnelHealth::healthy, liveFigures(c.samples), !c.samples.isEmpty(), c.airline, std::nullopt);
        EXPECT_EQ(got.headline, QString::fromUtf8(c.headline)) << c.name;
        EXPECT_EQ(got.subtitle, QString::fromUtf8(c.subtitle)) << c.name;
    }
    // The switch message takes over both lines, although f still holds a ratio of 2.0.
    const LiveHeader handoff = liveHeader(TunnelHealth::healthy, f, true, true, QStringLiteral("Switched to Tokyo"));
    EXPECT_EQ(handoff.headline, "Switched to Tokyo");
    EXPECT_EQ(handoff.subtitle, "Auto-switched to fastest relay");
}

TEST(PanelModel, HealthWording) {
    // Empty figures, so the wording below can come only from the health state and the airline
    // flag.
    const LiveFigures none;
    EXPECT_EQ(liveHeader(TunnelHealth::captivePortal, none, true, true, std::nullopt).headline, "Airline Wi-Fi sign-in needed");
    EXPECT_EQ(liveHeader(TunnelHealth::captivePortal, none, true, true, std::nullopt).subtitle, "Open airline portal");
    EXPECT_EQ(liveHeader(TunnelHealth::captivePortal, none, true, false, std::nullopt).headline, "Wi-Fi sign-in needed");
    EXPECT_EQ(liveHeader(TunnelHealth::captivePortal, none, true, false, std::nullopt).subtitle, "Open Wi-Fi login page");
    EXPECT_EQ(liveHeader(TunnelHealth::cabinOffline, none, true, true, std::nullopt).headline, "Cabin Wi-Fi offline");
    EXPECT_EQ(liveHeader(TunnelHealth::lowAltitude, none, true, true, std::nullopt).headlineTone, Tone::red);
    EXPECT_EQ(liveHeader(TunnelHealth::switchingRelay, none, true, true, std::nullopt).headline, "Switching relay\u2026");
    // The figures are filled by position: the second counts Wi-Fi drops, the third relay retries
    // and the fifth green bars. A part of the legend appears only when its count is above zero.
    EXPECT_EQ(historyLegend({0, 1, 1, {}}, true), "Red: Wi-Fi drop \u00b7 Amber: relay retry");
    EXPECT_EQ(historyLegend({0, 1, 0, {}, 2}, true), "Green: faster response \u00b7 Red: Wi-Fi drop");
    EXPECT_EQ(historyLegend({0, 1, 0, {}, 0}, true), "Red: Wi-Fi drop");  // no green bar, no green in the legend
    // The 3x sample and the avoided timeout are green; 100 against 154 is slower and is not
    // counted.
    EXPECT_EQ(liveFigures({s(300, 100), s(100, 154), s(std::nullopt, 90)}).greenBars, 2);
    EXPECT_EQ(historyLegend({0, 0, 0, {}}, false), "Response time vs. direct Wi-Fi");
}

TEST(PanelModel, TimeSpan) {
    // A single sample spans no time, so there is no length to show.
    EXPECT_EQ(timeSpanLabel({s(1, 1)}), "Just now");
    EXPECT_EQ(timeSpanLabel({s(1, 1, 0), s(1, 1, 59)}), "Last 59s");
    // From a minute on, whole minutes are shown: 61 s gives 1m and the extra second is dropped.
    EXPECT_EQ(timeSpanLabel({s(1, 1, 0), s(1, 1, 61)}), "Last 1m");
    EXPECT_EQ(timeSpanLabel({s(1, 1, 0), s(1, 1, 1)}), "Last 1s");
}

TEST(PanelModel, BarsSlotsHeightsAndMarkers) {
    // P is the height of the tallest bar, 46 of the 52 available.
    const double W = 240, H = 52, P = H - 6;
    QList<PerfSample> twenty;
    for (int i = 0; i < 20; ++i) twenty << s(200, 100, i);
    const QList<Bar> bars = speedupBars(twenty, W, H, Qt::black);
    // Only 16 of the 20 samples get a bar. ASSERT because front() and back() must not be called on
    // an empty list.
    ASSERT_EQ(bars.size(), 16);
    EXPECT_DOUBLE_EQ(bars.front().rect.left(), 0);
    EXPECT_DOUBLE_EQ(bars.back().rect.left(), W - 9);

    QList<PerfSample> five;
    for (int i = 0; i < 5; ++i) five << s(200, 100, i);
    // Few samples fill the slots from the right. The 16 slots lie 231 / 15 = 15.4 apart, so the
    // first of five bars takes slot 11, at 169.4.
    EXPECT_DOUBLE_EQ(speedupBars(five, W, H, Qt::black).front().rect.left(), 11 * (W - 9) / 15);

    // One sample for each kind of bar; the checks below go by position in this list.
    const QList<Bar> mixed = speedupBars({s(500, 100), s(20, 100), s(std::nullopt, 100), s(100, std::nullopt),
                                          s(std::nullopt, std::nullopt), s(110, 100)},
                                         W, H, Qt::black);
    EXPECT_DOUBLE_EQ(mixed[0].rect.height(), P);          // 5x clipped at 3x
    // Height follows the limited ratio as a share of 3: 0.5 / 3 is a sixth of P, about 7.7.
    EXPECT_DOUBLE_EQ(mixed[1].rect.height(), P / 6);      // 0.2x shown at 0.5x
    EXPECT_DOUBLE_EQ(mixed[2].rect.height(), P);          // an avoided timeout: full height, green
    EXPECT_EQ(mixed[2].colour, kGreen);
    // With no tunnel time there is no ratio to draw, so the marker has a fixed height.
    EXPECT_DOUBLE_EQ(mixed[3].rect.height(), 4);          // relay retry marker
    EXPECT_EQ(mixed[3].colour, kOrange);
    EXPECT_EQ(mixed[4].colour, kRed);                     // Wi-Fi drop marker
    EXPECT_DOUBLE_EQ(mixed[5].opacity, 0.68);             // 1.1x: faint green
    for (const Bar& b : mixed) EXPECT_DOUBLE_EQ(b.rect.bottom(), H - 2);  // all stand on the baseline
}
