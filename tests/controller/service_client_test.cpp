// Decoding the service's answers and reading the response-time probe.
#include <gtest/gtest.h>

#include "app/controller/service_api.h"

using namespace corvane::app;

TEST(HealthResponse, OptionalKeysAndWrongTypes) {
    const auto full = decodeHealthResponse(
        R"({"version":"0.4.1","detected_asn":64294,"detected_org":"Panasonic Avionics","detected_lat":47.5,)"
        R"("detected_lon":-122.3,"flight_probes":[{"url":"http://127.0.0.1:1/f","origin_keys":["o"],"dest_keys":["d"]}]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->detected_asn, 64294);
    EXPECT_EQ(full->detected_org, QStringLiteral("Panasonic Avionics"));
    ASSERT_TRUE(full->flight_probes);
    EXPECT_EQ(full->flight_probes->size(), 1);

    const auto nulls = decodeHealthResponse(R"({"version":null,"detected_asn":null,"extra":[1]})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->version);
    EXPECT_FALSE(nulls->detected_asn);

    const char* refused[] = {
        R"({"detected_asn":"64294"})", R"({"detected_asn":1.5})", R"({"version":3})",
        R"({"detected_lat":"47"})",    R"({"flight_probes":{}})", R"({"flight_probes":[{"url":"x"}]})",
        "[]", "", "{", "\xff\xfe",
    };
    for (const char* body : refused) EXPECT_FALSE(decodeHealthResponse(body)) << body;
}

TEST(ResponseProbe, CaptivePortalsAndFailures) {
    const QString host = "api.example";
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
    EXPECT_EQ(serviceHostOf("https://API.Example:8443"), "api.example");
}
