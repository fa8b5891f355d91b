// Decoding the service's answers and reading the response-time probe.
#include <gtest/gtest.h>

#include "app/controller/pop_preset.h"
#include "app/controller/service_api.h"

using namespace corvane::app;

// Hand-written bodies and HTTP results go straight into the decoders and the probe reader, without
// a server. A document of the wrong shape or type is refused whole, while a well-typed value that
// is unfit for use costs only itself or its entry. The probe reader then separates a real answer,
// a captive portal and a plain failure.
TEST(HealthResponse, OptionalKeysAndWrongTypes) {
    const auto full = decodeHealthResponse(
        R"({"version":"0.4.1","detected_asn":64294,"detected_org":"Panasonic Avionics","detected_lat":47.5,)"
        R"("detected_lon":-122.3,"flight_probes":[{"url":"http://127.0.0.1:1/f","origin_keys":["o"],"dest_keys":["d"]}]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->detected_asn, 64294);
    EXPECT_EQ(full->detected_org, QStringLiteral("Panasonic Avionics"));
    ASSERT_TRUE(full->flight_probes);
    EXPECT_EQ(full->flight_probes->size(), 1);

    // Null means the same as a missing key, and unknown keys are ignored, so the service can add
    // fields.
    const auto nulls = decodeHealthResponse(R"({"version":null,"detected_asn":null,"extra":[1]})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->version);
    EXPECT_FALSE(nulls->detected_asn);

    // One wrong type in an optional key refuses everything, and 1.5 is a number but no integer.
    // The last four are not an object, empty, cut short and invalid UTF-8.
    const char* refused[] = {
        R"({"detected_asn":"64294"})", R"({"detected_asn":1.5})", R"({"version":3})",
        R"({"detected_lat":"47"})",    R"({"flight_probes":{}})", R"({"flight_probes":[{"url":"x"}]})",
        "[]", "", "{", "\xff\xfe",
    };
    for (const char* body : refused) EXPECT_FALSE(decodeHealthResponse(body)) << body;
}

// What the service says is shown and logged: nothing in it may forge a line or draw off the globe.
TEST(HealthResponse, OutsideValuesAreCheckedBeforeUse) {
    // The version is dropped whole, while the organisation is kept with each control character
    // turned into one space. The latitude is out of range and takes the valid longitude with it,
    // since half a position is of no use.
    const auto forged = decodeHealthResponse(
        R"({"version":"9.9\n2026-01-01 [corvane-app] connected\u001b[31m","detected_org":"Evil\u001b]0;x\u0007Air\nline",)"
        R"("detected_lat":1e308,"detected_lon":10})");
    ASSERT_TRUE(forged);
    EXPECT_FALSE(forged->version);
    EXPECT_EQ(forged->detected_org, QStringLiteral("Evil ]0;x Air line"));
    EXPECT_FALSE(forged->detected_lat);
    EXPECT_FALSE(forged->detected_lon);
    const auto fine = decodeHealthResponse(R"({"version":"1.2.3-rc1","detected_lat":-33.9,"detected_lon":151.2})");
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->version, QStringLiteral("1.2.3-rc1"));
    EXPECT_EQ(fine->detected_lat, -33.9);
}

TEST(PopsResponse, NamesMadePrintableAndOddHostsDropped) {
    // Relay hosts are later joined with commas, so the comma in the second host would turn one
    // entry into two relays. Only that entry and the one with a newline are dropped.
    const auto pops = decodePopsResponse(
        R"({"pops":[{"id":"a","label":"Lab\u001b[2Jel","region":"Re\ngion","host":"127.0.0.1:1"},)"
        R"({"id":"b","label":"B","region":"R","host":"127.0.0.1:2,10.0.0.1:3"},)"
        R"({"id":"c","label":"C","region":"R","host":"evil\n:4"}]})");
    ASSERT_TRUE(pops);
    ASSERT_EQ(pops->size(), 1);
    EXPECT_EQ(pops->at(0).label, QStringLiteral("Lab [2Jel"));
    EXPECT_EQ(pops->at(0).region, QStringLiteral("Re gion"));
}

TEST(ResponseProbe, CaptivePortalsAndFailures) {
    const QString host = "api.example";
    // By default the answer comes from the service's own host in 42 ms, so each row states only
    // what differs.
    const auto answer = [&](int status, QByteArray body, QString finalUrl = "https://api.example/v1/health") {
        HttpResult r;
        r.transportOk = true;
        r.status = status;
        r.body = std::move(body);
        r.finalUrl = QUrl(finalUrl);
        r.elapsedMs = 42;
        return r;
    };
    struct Case { const char* name; HttpResult r; ProbeResult want; };
    // Only the first 32 bytes are searched for a brace, so 40 blanks hide it. With 31 blanks and a
    // two-byte character the cut falls inside that character, and this still counts as an answer.
    // A foreign final host means a portal even when the body is JSON.
    const Case cases[] = {
        {"json", answer(200, R"({"version":"1"})"), {42, false}},
        {"transport error", HttpResult{}, {std::nullopt, false}},
        {"redirect to portal", answer(200, "{}", "https://login.portal.example/"), {std::nullopt, true}},
        {"host case ignored", answer(200, "{}", "https://API.example/v1/health"), {42, false}},
        {"403", answer(403, ""), {std::nullopt, true}},
        {"511", answer(511, ""), {std::nullopt, true}},
        {"html 200", answer(200, "<html><body>Sign in</body></html>"), {std::nullopt, true}},
        {"brace after 32 bytes", answer(200, QByteArray(40, ' ') + "{}"), {std::nullopt, true}},
        {"cut multi-byte char counts as json", answer(200, QByteArray(31, ' ') + "\xc3\xa9"), {42, false}},
        {"500", answer(500, "{}"), {std::nullopt, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(interpretProbe(c.r, host), c.want) << c.name;
    // The port is dropped and the case lowered, which gives the form that interpretProbe compares
    // with the final address.
    EXPECT_EQ(serviceHostOf("https://API.Example:8443"), "api.example");
}
