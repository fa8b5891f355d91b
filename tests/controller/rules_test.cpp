// The controller's pure rules: labels, relay choice, health, ground pause, bypass list, reports.
#include <gtest/gtest.h>

#include "app/controller/engine_reports.h"
#include "app/controller/ground_pause.h"
#include "app/controller/labels.h"
#include "app/controller/perf_sample.h"
#include "app/controller/proxy_bypass.h"

using namespace corvane::app;

// The tests call the controller's decision and decoding functions with plain values, so they need
// no event loop, network or disk. Tables of cases carry most of them, and the failure text shows
// which row broke. The label and relay tests share one list of configured rows and pick rows by
// index, so they depend on the order of builtinPops. The decoder tests take one good document and
// damage a single field at a time, which ties a refusal to that field.
TEST(Labels, FormatBytes) {
    // Units step by 1024, with no decimals for KB, one for MB and two for GB. 1536000 is past
    // 1048576, so it is shown in MB: 1536000 / 1048576 = 1.46, rounded to 1.5.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},         {1023, "1023 B"},          {1024, "1 KB"},
        {1536000, "1.5 MB"}, {1048576, "1.0 MB"},      {1073741824, "1.00 GB"},
        {5368709120ull, "5.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(Labels, VersionComparison) {
    struct Case { const char* a; const char* b; bool newer; };
    // Parts are compared as numbers, so 10 beats 9, and missing parts count as zero, which makes
    // 1.0 equal to 1.0.0. Empty parts are skipped rather than read as zero: "..2" is just 2 and
    // beats 1, whereas 0.0.2 would not.
    const Case cases[] = {
        {"0.3.10", "0.3.9", true}, {"1.0", "1.0.0", false}, {"1.0.1", "1.0", true}, {"0.3.3", "0.3.3", false},
        {"0.3.9", "0.3.10", false}, {"1.3b.2", "1.0.9", true}, {"", "0", false}, {"..2", "1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isVersionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The built-in rows with the addresses a deployment would configure (this build has none).
static QList<PopPreset> configuredPops() {
    QList<PopPreset> pops = builtinPops();
    // Each row gets a different host, numbered from 1, so a result tells exactly which row was
    // chosen.
    for (int i = 0; i < pops.size(); ++i) pops[i].host = QStringLiteral("127.0.0.%1:8443").arg(i + 1);
    return pops;
}

TEST(Labels, TransportAndActiveRelay) {
    EXPECT_EQ(transportLabel("quic-bbr"), "QUIC-BBR");
    EXPECT_EQ(transportLabel("tcp-striped"), "TCP-STRIPED");
    const QList<PopPreset> pops = configuredPops();
    // Index 2 has to remain the Frankfurt row; the relay choice test below relies on the same
    // position.
    const QString frankfurt = pops[2].host;
    // While connected, the relay in use decides the label and the selected id does not matter. A
    // host that is in no row is shown as it stands.
    EXPECT_EQ(activePopLabel(true, frankfurt, "auto", "", pops), QStringLiteral("Europe (Frankfurt)"));
    EXPECT_EQ(activePopLabel(true, "203.0.113.1:9", "auto", "", pops), QStringLiteral("203.0.113.1:9"));
    // Without a connection the selection decides, even though a known host is passed. The 7 is the
    // number of rows; an id that matches no row gives the general label without a count.
    EXPECT_EQ(activePopLabel(false, frankfurt, "auto", "", pops), QStringLiteral("Auto \u00b7 7 Global PoPs"));
    EXPECT_EQ(activePopLabel(false, "", "custom", "", pops), QStringLiteral("Custom Server"));
    EXPECT_EQ(activePopLabel(false, "", "custom", "relay.example:443", pops), QStringLiteral("relay.example:443"));
    EXPECT_EQ(activePopLabel(false, "", "apne1", "", pops), QStringLiteral("East Asia (Tokyo)"));
    EXPECT_EQ(activePopLabel(false, "", "gone", "", pops), QStringLiteral("Auto \u00b7 Global"));
    EXPECT_EQ(activePopLabel(false, "", "gone", "", {}), QStringLiteral("Auto \u00b7 Global"));
}

TEST(RelayChoice, ByPopId) {
    const QList<PopPreset> pops = configuredPops();
    // A known id yields that row's host alone, and the note uses the short city name rather than
    // the full label.
    const RelayChoice euc1 = chooseRelay("euc1", "", pops);
    EXPECT_EQ(euc1.relayText, pops[2].host);
    EXPECT_EQ(euc1.statusNote, QStringLiteral("Connecting to Frankfurt\u2026"));

    const RelayChoice autoChoice = chooseRelay("auto", "", pops);
    // The automatic choice joins the hosts with commas in list order, so the first row stays
    // first.
    EXPECT_EQ(autoChoice.relayText.split(',').size(), 7);
    EXPECT_EQ(autoChoice.relayText.split(',')[0], pops[0].host);
    EXPECT_EQ(autoChoice.statusNote, QStringLiteral("Connecting\u2026"));

    const RelayChoice unknown = chooseRelay("zz9", "", pops);  // all raced, note left alone
    EXPECT_EQ(unknown.relayText, autoChoice.relayText);
    EXPECT_FALSE(unknown.statusNote);

    // Pasted text often carries blanks or a newline, so the custom host is trimmed before use.
    EXPECT_EQ(chooseRelay("custom", "  relay.example:8443 \n", pops).relayText, "relay.example:8443");
    // This build configures no relay: without the service's list there is nothing to connect to.
    EXPECT_EQ(chooseRelay("auto", "", builtinPops()).relayText, "");
    // A chosen row without a host gives empty text; it does not fall back to the other rows.
    EXPECT_EQ(chooseRelay("euc1", "", builtinPops()).relayText, "");
    // Blanks alone trim to nothing and count as no relay.
    EXPECT_TRUE(chooseRelay("custom", " \t\n", pops).relayText.isEmpty());
    EXPECT_TRUE(chooseRelay("auto", "", {}).relayText.isEmpty());
}

TEST(Bypass, RelayHostsOnceCustomHostAndRemoteHosts) {
    // The first two rows differ only in port and the third has no host. Ports are dropped before
    // duplicates are removed, so three rows give one entry, followed by the custom host and then
    // the extra names.
    const QList<PopPreset> pops = {{"a", "A", "Here", "192.0.2.1:443"}, {"b", "B", "There", "192.0.2.1:8443"},
                                   {"c", "C", "Nowhere", ""}};
    const QStringList hosts = bypassHostsForProxy(pops, "relay.example:9000", {"api.example", "*.portal.example"});
    EXPECT_EQ(hosts, QStringList({"192.0.2.1", "relay.example", "api.example", "*.portal.example"}));
    EXPECT_EQ(fixedLocalBypass().first(), "127.0.0.1");
    EXPECT_EQ(fixedLocalBypass().size(), 6);
}

namespace {
// Samples made here carry nearly the same time, so the outcomes below rest on the values and on
// their place in the list, newest last.
PerfSample sample(std::optional<int> raw, std::optional<int> tunnel, bool captive = false) {
    return {QUuid::createUuid(), QDateTime::currentDateTimeUtc(), raw, tunnel, captive};
}
}  // namespace

TEST(TunnelHealth, FromSamplesTelemetryAndCarriers) {
    using H = TunnelHealth;
    const auto none = std::nullopt;
    struct Case { const char* name; bool connected; QList<PerfSample> samples; std::optional<int64_t> alt; int64_t warm; H want; };
    // Being disconnected wins over everything, so "idle" is healthy despite a silent sample and no
    // warm carrier. A cold pool means switching even when the tunnel answered in 300 ms. Silence
    // is counted from the end of the list: two silent samples are still a handoff, three mean
    // offline, and an altitude of 8000 turns those same three into lowAltitude.
    const Case cases[] = {
        {"idle", false, {sample(none, none)}, std::nullopt, 0, H::healthy},
        {"no samples, warm", true, {}, std::nullopt, 2, H::healthy},
        {"no samples, cold", true, {}, std::nullopt, 0, H::switchingRelay},
        {"captive", true, {sample(none, none, true)}, std::nullopt, 2, H::captivePortal},
        {"direct only", true, {sample(120, none)}, std::nullopt, 2, H::switchingRelay},
        {"two silent", true, {sample(100, 90), sample(none, none), sample(none, none)}, std::nullopt, 2, H::beamHandoff},
        {"three silent", true, {sample(none, none), sample(none, none), sample(none, none)}, std::nullopt, 2,
         H::cabinOffline},
        {"low altitude", true, {sample(none, none), sample(none, none), sample(none, none)}, 8000, 2, H::lowAltitude},
        {"cruise altitude", true, {sample(none, none)}, 35000, 2, H::beamHandoff},
        {"tunnel answered, cold", true, {sample(none, 300)}, std::nullopt, 0, H::switchingRelay},
        {"tunnel answered", true, {sample(none, 300)}, std::nullopt, 1, H::healthy},
    };
    for (const auto& c : cases) EXPECT_EQ(deriveTunnelHealth(c.connected, c.samples, c.alt, c.warm), c.want) << c.name;
}

TEST(GroundPause, StreakAverageAndExemptions) {
    GroundPauseInput base;
    base.connected = true;
    base.now = QDateTime::currentDateTimeUtc();
    // Sixty seconds is well inside the user's ground override, so the exemption row below is still
    // in force.
    base.connectedAt = base.now.addSecs(-60);

    GroundPauseInput first = base;
    first.latestRawMs = 150;
    first.samples = {sample(150, 400)};
    // One fast reading only starts the streak; a pause needs a second one.
    EXPECT_EQ(evaluateGroundAutoPause(first).fastGroundStreak, 1);
    EXPECT_FALSE(evaluateGroundAutoPause(first).pauseNotice);

    GroundPauseInput second = base;
    second.latestRawMs = 180;
    // The function keeps nothing between calls, so the caller has to pass the earlier streak back
    // in. With 1 carried over and another fast reading the pause is due, and the notice shows the
    // mean of both direct times: (150 + 180) / 2 = 165.
    second.fastGroundStreak = 1;
    second.samples = {sample(150, 400), sample(180, 390)};
    EXPECT_EQ(evaluateGroundAutoPause(second).pauseNotice, QStringLiteral("Paused on fast ground Wi-Fi (165 ms)"));

    GroundPauseInput named = second;
    // A known network owner replaces the general wording; the average stays the same.
    named.rawNetworkOrg = "Metro Fibre";
    EXPECT_EQ(evaluateGroundAutoPause(named).pauseNotice, QStringLiteral("Paused on Metro Fibre (165 ms)"));

    struct Reset { const char* name; std::function<void(GroundPauseInput&)> change; };
    // Every row starts from the input that does pause and changes one thing, so a cleared streak
    // is due to that change. The limit is exclusive: 180 ms is fast, 220 ms is not.
    const Reset resets[] = {
        {"220 ms is not fast", [](auto& in) { in.latestRawMs = 220; }},
        {"captive portal", [](auto& in) { in.captiveRedirect = true; }},
        {"direct probe failed", [](auto& in) { in.latestRawMs.reset(); }},
        {"custom relay", [](auto& in) { in.customRelay = true; }},
        {"aircraft link", [](auto& in) { in.telemetryHasLinkType = true; }},
        {"flight detected", [](auto& in) { in.flightDetected = true; }},
        {"user connected on ground", [](auto& in) { in.allowGroundUntilNetworkChange = true; }},
        {"not connected", [](auto& in) { in.connected = false; }},
    };
    for (const auto& r : resets) {
        GroundPauseInput in = second;
        r.change(in);
        const GroundPauseDecision d = evaluateGroundAutoPause(in);
        EXPECT_EQ(d.fastGroundStreak, 0) << r.name;
        EXPECT_FALSE(d.pauseNotice) << r.name;
    }
    GroundPauseInput expired = second;  // the user's ground override lasts 18 hours
    expired.allowGroundUntilNetworkChange = true;
    // The start lies exactly the override's length before now, so this also fixes the boundary: at
    // the full length the override has already ended.
    expired.connectedAt = base.now.addSecs(-kGroundOverrideSecs);
    EXPECT_TRUE(evaluateGroundAutoPause(expired).pauseNotice);
}

TEST(EngineReports, StatsDecodeStrictly) {
    // tx_bytes is the largest unsigned 64-bit value. Reading it through a double would round it up
    // to 2^64, so the decoder must keep integers exact.
    const QByteArray good =
        R"({"transport":"tcp-striped","active_server":"127.0.0.1:9","target_carriers":4,"warm_carriers":3,)"
        R"("avg_rtt_ms":12,"total_streams":5,"tx_bytes":18446744073709551615,"rx_bytes":7,"blocked_trackers":0})";
    const auto s = decodePoolStats(good);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->transport, "tcp-striped");
    EXPECT_EQ(s->warm_carriers, 3);
    EXPECT_EQ(s->tx_bytes, UINT64_MAX);
    // An empty object is refused, not filled with zeros, so missing counters cannot pass for an
    // idle pool.
    EXPECT_FALSE(decodePoolStats("{}"));
    // replace() edits in place, so it works on a copy and the good text stays whole for the next
    // check.
    EXPECT_FALSE(decodePoolStats(QByteArray(good).replace("\"warm_carriers\":3", "\"warm_carriers\":\"3\"")));
    EXPECT_FALSE(decodePoolStats(QByteArray(good).replace("\"rx_bytes\":7", "\"rx_bytes\":-7")));
    EXPECT_FALSE(decodePoolStats("[1,2]"));
    // Very deep nesting has to end in a refusal, not in exhausted stack.
    EXPECT_FALSE(decodePoolStats(QByteArray(100000, '[')));
    EXPECT_EQ(idleStats(9).target_carriers, 9);
    EXPECT_EQ(idleStats(9).transport, "quic-bbr");
}

TEST(EngineReports, BenchReportWithNulls) {
    const QByteArray text =
        R"({"raw_burst_secs":3.5,"corvane_burst_secs":1.75,"raw_failures":0,"corvane_failures":1,"burst_speedup":2.0,)"
        R"("origins":[{"name":"a","url":"https://a/","raw_secs":1.0,"corvane_secs":null,"speedup":null}]})";
    const auto r = decodeBenchReport(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->corvane_failures, 1u);
    ASSERT_EQ(r->origins.size(), 1);
    // A null time means there is no measurement: the origin stays in the report with an empty
    // value instead of a zero.
    EXPECT_FALSE(r->origins[0].corvane_secs);
    // A wrong type inside one origin refuses the whole report.
    EXPECT_FALSE(decodeBenchReport(QByteArray(text).replace("\"name\":\"a\"", "\"name\":1")));
}

TEST(PopsResponse, WholeListOrNothing) {
    const auto ok = decodePopsResponse(R"({"pops":[{"id":"x","label":"X","region":"Y","host":"127.0.0.1:1"}]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at(0), (PopPreset{"x", "X", "Y", "127.0.0.1:1"}));
    // An empty list is a valid answer and differs from a refusal, which returns no value at all.
    EXPECT_TRUE(decodePopsResponse(R"({"pops":[]})")->isEmpty());
    const char* bad[] = {
        R"({"pops":[{"id":"x","label":"X","host":"127.0.0.1:1"}]})",               // no region
        R"({"pops":[{"id":"x","label":"X","region":5,"host":"127.0.0.1:1"}]})",    // wrong type
        R"({"pops":{}})", R"({})", "not json", R"([])",
    };
    for (const char* b : bad) EXPECT_FALSE(decodePopsResponse(b)) << b;
}
