/*
 * Reads portal answers, once parseJsonObject() has turned the body into an object, into
 * FlightTelemetry. The telemetry parsers share a pattern: pick fields by key, pass them through
 * the lenient readers of value_parsers, set a provider where one is known, then refuse a result
 * that says nothing about the flight. A field that is missing or malformed stays empty and does
 * not fail the parse. unitedVendor() stands apart and supplies the provider that
 * parseUnitedFlifo() leaves unset. No state is kept between calls.
 */
#include "app/inflight/portal_parsers.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <initializer_list>

#include "app/inflight/value_parsers.h"

namespace corvane::inflight {
namespace {

// The first of `keys` whose value is a string.
std::optional<QString> firstString(const QJsonObject& o, std::initializer_list<const char*> keys) {
    // A string ends the search even when it is empty; null and numbers are passed over.
    for (const char* key : keys)
        if (auto s = stringValue(o.value(QLatin1String(key)))) return s;
    return std::nullopt;
}

// A string of white space gives an empty text, not nothing.
std::optional<QString> trimmedString(const QJsonValue& v) {
    auto s = stringValue(v);
    if (s) *s = s->trimmed();
    return s;
}

// Position from two plain values: both must parse, be finite and in range, and not both be 0.
std::optional<GeoCoord> flatPosition(const QJsonValue& lat, const QJsonValue& lon) {
    return checkedCoord(parseDouble(lat), parseDouble(lon));
}

// The value of `key`, or of `fallback` when `key` is missing altogether.
QJsonValue keyOr(const QJsonObject& o, const char* key, const char* fallback) {
    // A key that is present with null still wins over the fallback, and the reader then finds no
    // value.
    const QLatin1String k(key);
    return o.contains(k) ? o.value(k) : o.value(QLatin1String(fallback));
}

// The last gate of most parsers here. Provider and link type do not count, since the parsers set
// them whatever the portal said about the flight.
std::optional<FlightTelemetry> routeOrPosition(FlightTelemetry t) {
    if (t.hasRoute() || t.currentCoord) return t;
    return std::nullopt;
}

// Unlike firstString(), this goes on past a string that is no airport code: with "N/A" under the
// first key and "KSFO" under the second, the result is "SFO".
std::optional<QString> firstAcceptedCode(const QJsonObject& o, const QStringList& keys) {
    for (const QString& key : keys) {
        if (auto code = cleanAirportCode(stringValue(o.value(key)))) return code;
    }
    return std::nullopt;
}

// Stops at the first value that parses, even one out of range; checkedCoord() then refuses the
// position and later keys are not tried.
std::optional<double> firstDouble(const QJsonObject& o, const QStringList& keys) {
    for (const QString& key : keys)
        if (auto d = parseDouble(o.value(key))) return d;
    return std::nullopt;
}

}  // namespace

std::optional<QJsonObject> parseJsonObject(const QByteArray& body) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    // An empty body is a parse error too, so it gives nothing.
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

std::optional<FlightTelemetry> parsePanasonic(const QJsonObject& root) {
    const QJsonValue wow = root.value("weight_on_wheels");
    // Needs a real JSON true. A missing key, null or the text "true" does not count as being on
    // the ground, and parsing goes on.
    if (wow.isBool() && wow.toBool()) return std::nullopt;
    FlightTelemetry t;
    // The ICAO key is read when the IATA one holds no string. cleanAirportCode() makes "KJFK" into
    // "JFK", while "EGLL" stays at four letters.
    t.originIATA = cleanAirportCode(firstString(root, {"departure_iata", "departure_icao"}));
    t.destinationIATA = cleanAirportCode(firstString(root, {"destination_iata", "destination_icao"}));
    // Compared after cleaning, so "KJFK" and "jfk" are equal. A route from an airport to itself is
    // dropped whole, and the answer then needs a position to survive the gate at the end.
    if (t.originIATA && t.destinationIATA && *t.originIATA == *t.destinationIATA) {
        t.originIATA.reset();
        t.destinationIATA.reset();
    }
    t.flightNumber = trimmedString(root.value("flight_number"));
    t.currentCoord = parseCoordObject(root.value("current_coordinates"));
    t.originCoord = parseCoordObject(root.value("departure_coordinates"));
    t.destinationCoord = parseCoordObject(root.value("destination_coordinates"));
    t.headingDeg = parseDouble(root.value("true_heading_degree"));
    t.altitudeFt = parseInt(root.value("altitude_feet"));
    t.minutesRemaining = parseInt(root.value("time_to_destination_minutes"));
    t.providerName = QStringLiteral("Panasonic");
    t.linkType = QStringLiteral("Satellite");
    return routeOrPosition(std::move(t));
}

std::optional<FlightTelemetry> parseUnitedFlifo(const QJsonObject& root) {
    FlightTelemetry t;
    t.originIATA = cleanAirportCode(stringValue(root.value("originAirportCode")));
    t.destinationIATA = cleanAirportCode(stringValue(root.value("destinationAirportCode")));
    const auto airline = stringValue(root.value("airlineCode"));
    const auto number = stringValue(root.value("flightNumber"));
    // "UA" and "123" give "UA123". Both must be JSON strings; a flight number sent as a JSON
    // number leaves the field empty.
    if (airline && number && !number->isEmpty()) t.flightNumber = *airline + *number;
    t.altitudeFt = parseInt(root.value("altitudeFt"));
    t.minutesRemaining = parseInt(root.value("timeRemainingToDestination"));
    // No position is read from this answer, so a route is the one thing that makes it worth
    // returning.
    if (!t.hasRoute()) return std::nullopt;
    return t;
}

std::optional<std::pair<QString, QString>> unitedVendor(const QJsonObject& sessionData) {
    const auto vendor = stringValue(sessionData.value("VendorName"));
    if (!vendor || vendor->isEmpty()) return std::nullopt;
    // Matching is by substring and ignores case, so "Panasonic Avionics" counts as Panasonic. The
    // tests run in order and the first hit wins.
    const QString v = vendor->toLower();
    const QString sat = QStringLiteral("Satellite");
    if (v.contains("panasonic")) return std::pair{QStringLiteral("Panasonic"), sat};
    if (v.contains("viasat")) return std::pair{QStringLiteral("Viasat"), sat};
    if (v.contains("thales")) return std::pair{QStringLiteral("Thales"), sat};
    if (v.contains("intelsat") || v.contains("gogo")) return std::pair{QStringLiteral("Intelsat"), sat};
    if (v.contains("starlink")) return std::pair{QStringLiteral("Starlink"), QStringLiteral("LEO Satellite")};
    // An unknown vendor keeps its own spelling, not the lower-cased copy, and is taken to be a
    // satellite link.
    return std::pair{*vendor, sat};
}

std::optional<FlightTelemetry> parseStatusTray(const QJsonObject& root) {
    // Without an object under "Response" the root itself is searched for "flightInfo".
    const QJsonObject work = root.value("Response").isObject() ? root.value("Response").toObject() : root;
    if (!work.value("flightInfo").isObject()) return std::nullopt;
    const QJsonObject info = work.value("flightInfo").toObject();
    FlightTelemetry t;
    t.originIATA = cleanAirportCode(stringValue(info.value("departureAirportCode")));
    t.destinationIATA = cleanAirportCode(stringValue(info.value("destinationAirportCode")));
    t.flightNumber = trimmedString(info.value("flightNumberInfo"));
    t.currentCoord = flatPosition(info.value("latitude"), info.value("longitude"));
    t.altitudeFt = parseInt(info.value("altitude"));
    // toObject() on anything but an object gives an empty one, so a missing "serviceInfo" ends in
    // the satellite branch below.
    const QJsonValue service = work.value("serviceInfo").toObject().value("service");
    if (service.isString() && service.toString().toUpper().contains("ATG")) {
        t.providerName = QStringLiteral("Gogo");
        t.linkType = QStringLiteral("Air-to-Ground");
    } else {
        t.providerName = QStringLiteral("Intelsat");
        t.linkType = QStringLiteral("Satellite");
    }
    return routeOrPosition(std::move(t));
}

std::optional<FlightTelemetry> parseFlat(const QJsonObject& root) {
    FlightTelemetry t;
    t.originIATA = cleanAirportCode(firstString(root, {"origin", "orig", "departureAirport"}));
    t.destinationIATA = cleanAirportCode(firstString(root, {"destination", "dest", "arrivalAirport"}));
    t.flightNumber = firstString(root, {"flightNumber", "fltnum"});
    // Each axis chooses its key separately, so "latitude" can pair with "lon". Both values must
    // pass checkedCoord().
    t.currentCoord = flatPosition(keyOr(root, "latitude", "lat"), keyOr(root, "longitude", "lon"));
    t.altitudeFt = parseInt(keyOr(root, "altitude", "altVal"));
    t.providerName = QStringLiteral("Viasat");
    t.linkType = QStringLiteral("Satellite");
    return routeOrPosition(std::move(t));
}

std::optional<FlightTelemetry> parseRemote(const RemoteProbeSpec& spec, const QJsonObject& root) {
    FlightTelemetry t;
    t.originIATA = firstAcceptedCode(root, spec.originKeys);
    t.destinationIATA = firstAcceptedCode(root, spec.destKeys);
    // A spec with just one of the two lists yields no position, and the answer must then carry a
    // route.
    if (spec.latKeys && spec.lonKeys) {
        const auto lat = firstDouble(root, *spec.latKeys);
        const auto lon = firstDouble(root, *spec.lonKeys);
        t.currentCoord = checkedCoord(lat, lon);
    }
    // Copied as they stand; either may be empty when the service named none.
    t.providerName = spec.provider;
    t.linkType = spec.linkType;
    return routeOrPosition(std::move(t));
}

}  // namespace corvane::inflight
