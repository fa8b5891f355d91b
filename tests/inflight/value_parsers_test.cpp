// The lenient value readers, as tables of JSON values.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

#include "app/inflight/value_parsers.h"

using namespace corvane::inflight;

namespace {

// A JSON value written as JSON text ("undefined" for a missing key).
QJsonValue json(const char* text) {
    // JSON text has no spelling for undefined, so the missing-key case is built directly.
    if (std::string(text) == "undefined") return QJsonValue(QJsonValue::Undefined);
    // The array wrapper lets a bare scalar parse, since a document's root is an array or object.
    // Malformed text gives an empty array, whose at(0) is Undefined, so a mistyped row reads like
    // a missing key.
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

TEST(ValueParsers, ParseDouble) {
    struct Case {
        const char* in;
        // In the rows, {} is an empty optional, not 0.0.
        std::optional<double> out;
    } cases[] = {
        {"12.5", 12.5},     {"-3", -3.0},          {"\" 47.25\\n\"", 47.25}, {"\"1e3\"", 1000.0},
        {"\"\"", {}},       {"\"12.5 N\"", {}},    {"\"abc\"", {}},         {"true", {}},
        {"null", {}},       {"undefined", {}},     {"[1]", {}},             {"{\"v\":1}", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDouble(json(c.in)), c.out) << c.in;
}

// Fractional numbers round half away from zero, so -2.5 gives -3, while a string must be a whole
// decimal integer. 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if
// integers pass through one. Overflow gives no value instead of clamping.
TEST(ValueParsers, ParseInt) {
    struct Case {
        const char* in;
        std::optional<qint64> out;
    } cases[] = {
        {"35000", 35000},
        {"2.5", 3},
        {"-2.5", -3},
        {"2.4999", 2},
        {"9007199254740993", 9007199254740993LL},
        {"\"+42\"", 42},
        {"\" -7 \"", -7},
        {"\"9223372036854775807\"", std::numeric_limits<qint64>::max()},
        {"\"9223372036854775808\"", {}},
        {"1e300", {}},
        {"-1e19", {}},
        {"\"12.0\"", {}},
        {"\"1 2\"", {}},
        {"\"0x10\"", {}},
        {"\"\"", {}},
        {"\"-\"", {}},
        {"false", {}},
        {"null", {}},
        {"undefined", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt(json(c.in)), c.out) << c.in;
}

// The limits themselves are valid, and only the exact pair 0,0 is refused: 0,1 passes. NaN
// compares false against both limits, so a test for "outside the range" alone would let it
// through.
TEST(ValueParsers, ParseCoordObject) {
    struct Case {
        const char* in;
        std::optional<GeoCoord> out;
    } cases[] = {
        {R"({"latitude": 48.35, "longitude": 11.78})", GeoCoord{48.35, 11.78}},
        {R"({"lat": "-33.9", "lon": "151.2"})", GeoCoord{-33.9, 151.2}},
        {R"({"latitude": null, "lat": 10, "lon": 10})", std::nullopt},  // the long key wins when present
        {R"({"lat": 90, "lon": -180})", GeoCoord{90, -180}},
        {R"({"lat": 90.01, "lon": 0})", std::nullopt},
        {R"({"lat": 0, "lon": 180.5})", std::nullopt},
        {R"({"lat": 0, "lon": 0})", std::nullopt},
        {R"({"lat": 0, "lon": 1})", GeoCoord{0, 1}},
        {R"({"lat": 10})", std::nullopt},
        {R"({"lat": "NaN", "lon": 10})", std::nullopt},
        {R"({"lat": 10, "lon": "nan"})", std::nullopt},
        {R"({"lat": "inf", "lon": 10})", std::nullopt},
        {R"({"lat": 1e308, "lon": 10})", std::nullopt},
        {R"([10, 20])", std::nullopt},
        {R"("10,20")", std::nullopt},
    };
    // Equality is exact, so "-33.9" read from a string must give the same double as the literal.
    for (const auto& c : cases) EXPECT_EQ(parseCoordObject(json(c.in)), c.out) << c.in;
}

// One leading K is dropped from four letters only: KKKK becomes KKK, but KJF stays whole.
TEST(ValueParsers, CleanAirportCode) {
    struct Case {
        std::optional<QString> in;
        std::optional<QString> out;
    } cases[] = {
        {"jfk", "JFK"},     {" lhr\n", "LHR"},  {"KSFO", "SFO"},  {"ksfo", "SFO"},   {"EGLL", "EGLL"},
        {"KJF", "KJF"},     {"K1AB", {}},       {"J1K", {}},      {"L HR", {}},      {"", {}},
        {"   ", {}},        {"AB", {}},         {"ABCDE", {}},    {std::nullopt, {}}, {"KKKK", "KKK"},
    };
    // An absent input has no text to print, so the failure message names it instead of
    // dereferencing it.
    for (const auto& c : cases) {
        EXPECT_EQ(cleanAirportCode(c.in), c.out) << (c.in ? c.in->toStdString() : "(absent)");
    }
}

}  // namespace
