// Every portal parser over the recorded answers in fixtures/.
#include <gtest/gtest.h>

#include "app/inflight/portal_parsers.h"
#include "inflight/telemetry_fixtures.h"

using namespace corvane::inflight;
using namespace corvane::inflight::testing;

namespace {

template <class Parse>
void runFixture(const QString& file, Parse parse) {
    const QJsonArray cases = fixtureCases(file);
    ASSERT_FALSE(cases.isEmpty()) << file.toStdString();
    for (const QJsonValue& c : cases) {
        const QJsonObject o = c.toObject();
        const auto expected = telemetryFrom(o.value("expected"));
        const auto actual = parse(o.value("input").toObject());
        EXPECT_EQ(actual, expected) << file.toStdString() << ": " << o.value("name").toString().toStdString()
                                    << "\n  got      " << describe(actual) << "\n  expected " << describe(expected);
    }
}

TEST(PortalParsers, Panasonic) { runFixture("panasonic.json", parsePanasonic); }

TEST(PortalParsers, StatusTray) { runFixture("status_tray.json", parseStatusTray); }

TEST(PortalParsers, Flat) { runFixture("flat.json", parseFlat); }

TEST(PortalParsers, United) {
    runFixture("united.json", [](const QJsonObject& in) -> std::optional<FlightTelemetry> {
        auto t = parseUnitedFlifo(in.value("flifo").toObject());
        if (!t) return t;
        if (auto vendor = in.value("session").isObject() ? unitedVendor(in.value("session").toObject()) : std::nullopt) {
            t->providerName = vendor->first;
            t->linkType = vendor->second;
        }
        return t;
    });
}

TEST(PortalParsers, Remote) {
    runFixture("remote.json", [](const QJsonObject& in) -> std::optional<FlightTelemetry> {
        auto spec = parseRemoteProbeSpec(in.value("spec"));
        if (!spec) {
            ADD_FAILURE() << "fixture spec refused";
            return std::nullopt;
        }
        return parseRemote(*spec, in.value("body").toObject());
    });
}

TEST(PortalParsers, BodiesThatAreNotObjects) {
    for (const char* body : {"", "null", "[1,2]", "\"text\"", "{\"a\":", "<html>portal</html>", "{\"a\":1} trailing"}) {
        EXPECT_FALSE(parseJsonObject(body)) << body;
    }
    EXPECT_TRUE(parseJsonObject("  {\"a\": 1}\n"));
}

}  // namespace
