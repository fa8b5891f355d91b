// Every portal parser over the recorded answers in fixtures/.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "app/inflight/portal_parsers.h"
#include "inflight/telemetry_fixtures.h"

using namespace corvane::inflight;
using namespace corvane::inflight::testing;

namespace {

// The parser is a template parameter so that plain functions and lambdas both fit. It takes a JSON
// object and returns an optional record.
template <class Parse>
void runFixture(const QString& file, Parse parse) {
    const QJsonArray cases = fixtureCases(file);
    // fixtureCases() returns an empty array when the file cannot be opened or parsed. Without this
    // check the loop would run zero times and the test would pass.
    ASSERT_FALSE(cases.isEmpty()) << file.toStdString();
    for (const QJsonValue& c : cases) {
        const QJsonObject o = c.toObject();
        // A null "expected" becomes an empty optional, so a case can also demand that the parser
        // gives nothing.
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
    // Each input holds two portal answers, "flifo" and "session", which are joined here as one
    // record.
    runFixture("united.json", [](const QJsonObject& in) -> std::optional<FlightTelemetry> {
        auto t = parseUnitedFlifo(in.value("flifo").toObject());
        // The session only adds to a flight; without one, its vendor is not looked at.
        if (!t) return t;
        // A session that is missing or not an object leaves the provider and link type as the
        // first parser set them.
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
            // The fatal assertion macros return without a value, which a lambda returning an
            // optional cannot do, so the failure is recorded and the return is written out.
            ADD_FAILURE() << "fixture spec refused";
            return std::nullopt;
        }
        return parseRemote(*spec, in.value("body").toObject());
    });
}

TEST(PortalParsers, BodiesThatAreNotObjects) {
    // The whole body must be one JSON object. Surrounding white space is accepted, as the last
    // check shows, but text after the closing brace is not.
    for (const char* body : {"", "null", "[1,2]", "\"text\"", "{\"a\":", "<html>portal</html>", "{\"a\":1} trailing"}) {
        EXPECT_FALSE(parseJsonObject(body)) << body;
    }
    EXPECT_TRUE(parseJsonObject("  {\"a\": 1}\n"));
}

}  // namespace

namespace {

// Every key of every recorded answer (and of its nested objects) swapped for each value of the
// wrong kind: each parser still gives a record that is worth giving, or nothing.
TEST(PortalParsers, WrongTypesAnywhereGiveARecordOrNothing) {
    // The default-constructed value is JSON null. 1e308 is a finite double far beyond any integer
    // type, which exercises the conversions to whole numbers.
    const QJsonValue replacements[] = {QJsonValue(), QJsonValue(true), QJsonValue(1e308), QJsonValue(-1),
                                       QJsonValue(""), QJsonValue("K"), QJsonValue(QJsonArray{1, "a"}),
                                       QJsonValue(QJsonObject{{"lat", "x"}})};
    const auto check = [](const std::optional<FlightTelemetry>& t) {
        if (t) {
            EXPECT_TRUE(t->hasRoute() || t->currentCoord || t->providerName) << describe(t);
        }
    };
    const auto parseAll = [&](const QJsonObject& o) {
        check(parsePanasonic(o));
        check(parseStatusTray(o));
        check(parseFlat(o));
        // This parser is held to a stricter rule than the others: a position or provider is not
        // enough, it must have a route.
        if (auto t = parseUnitedFlifo(o)) {
            EXPECT_TRUE(t->hasRoute());
        }
        (void)unitedVendor(o);
        // Every key is offered for every role, so the replaced value is reached whichever key it
        // sits under.
        RemoteProbeSpec spec;
        spec.originKeys = o.keys();
        spec.destKeys = o.keys();
        spec.latKeys = o.keys();
        spec.lonKeys = o.keys();
        check(parseRemote(spec, o));
    };
    int variants = 0;
    for (const char* file : {"panasonic.json", "status_tray.json", "flat.json", "united.json"}) {
        for (const QJsonValue& c : fixtureCases(file)) {
            const QJsonObject input = c.toObject().value("input").toObject();
            for (const QString& key : input.keys()) {
                for (const QJsonValue& bad : replacements) {
                    // A fresh copy per replacement keeps the damage to one value at a time.
                    QJsonObject o = input;
                    o[key] = bad;
                    parseAll(o);
                    ++variants;
                    // The original value decides whether to go deeper, since the copy already
                    // holds the replacement.
                    if (!input.value(key).isObject()) continue;
                    QJsonObject inner = input.value(key).toObject();
                    for (const QString& innerKey : inner.keys()) {
                        QJsonObject nested = inner;
                        nested[innerKey] = bad;
                        // This overwrites the replacement made at the outer level, so only the
                        // inner key is wrong in this variant.
                        o[key] = nested;
                        parseAll(o);
                        ++variants;
                    }
                }
            }
        }
    }
    // Guards against fixtures that silently failed to load. Each outer or nested key adds eight
    // variants, one per replacement, so at least 63 keys are needed to pass (63 × 8 = 504).
    EXPECT_GT(variants, 500);
}

}  // namespace
