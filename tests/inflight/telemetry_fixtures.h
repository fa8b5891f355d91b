// Telemetry written as JSON in the fixture files, and a readable form for failure messages.
#pragma once
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <optional>
#include <string>

#include "app/inflight/flight_telemetry.h"

namespace corvane::inflight::testing {

// Reads a [latitude, longitude] pair. An absent key arrives as an undefined value, which is not an
// array, and so gives nothing.
inline std::optional<GeoCoord> coordFrom(const QJsonValue& v) {
    if (!v.isArray()) return std::nullopt;
    // A missing or non-numeric element reads as 0, so [50] would become (50, 0).
    return GeoCoord{v.toArray().at(0).toDouble(), v.toArray().at(1).toDouble()};
}

// Presence of the key decides, not its content: "" gives a present but empty text, and so does
// null or a number. A fixture must omit the key to mean an absent field.
inline std::optional<QString> textFrom(const QJsonObject& o, const char* key) {
    if (!o.contains(key)) return std::nullopt;
    return o.value(key).toString();
}

// null gives nothing; an object names the fields that are present.
inline std::optional<FlightTelemetry> telemetryFrom(const QJsonValue& v) {
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    // An empty object gives a record with every field absent, which is not equal to the empty
    // optional that null gives.
    FlightTelemetry t;
    t.originIATA = textFrom(o, "originIATA");
    t.destinationIATA = textFrom(o, "destinationIATA");
    t.flightNumber = textFrom(o, "flightNumber");
    t.currentCoord = coordFrom(o.value("currentCoord"));
    t.groundCoord = coordFrom(o.value("groundCoord"));
    t.originCoord = coordFrom(o.value("originCoord"));
    t.destinationCoord = coordFrom(o.value("destinationCoord"));
    // The key is tested first because the conversion would turn a missing value into 0, which is a
    // real heading.
    if (o.contains("headingDeg")) t.headingDeg = o.value("headingDeg").toDouble();
    // Whole numbers are expected here: a fraction such as 350.5 has no integer form and reads as
    // 0.
    if (o.contains("altitudeFt")) t.altitudeFt = o.value("altitudeFt").toInteger();
    if (o.contains("minutesRemaining")) t.minutesRemaining = o.value("minutesRemaining").toInteger();
    t.providerName = textFrom(o, "providerName");
    t.linkType = textFrom(o, "linkType");
    t.rawNetworkOrg = textFrom(o, "rawNetworkOrg");
    return t;
}

// Only present fields are listed, so an empty text shows as origin="" while an absent one does not
// appear.
inline std::string describe(const std::optional<FlightTelemetry>& t) {
    if (!t) return "nothing";
    QStringList parts;
    auto text = [&](const char* n, const std::optional<QString>& s) {
        // Passing both arguments in one call substitutes them in a single pass, so a value that
        // itself contains "%1" is printed unchanged.
        if (s) parts << QString("%1=\"%2\"").arg(n, *s);
    };
    auto coord = [&](const char* n, const std::optional<GeoCoord>& c) {
        if (c) parts << QString("%1=(%2,%3)").arg(n).arg(c->lat).arg(c->lon);
    };
    text("origin", t->originIATA);
    text("dest", t->destinationIATA);
    text("flight", t->flightNumber);
    coord("current", t->currentCoord);
    coord("ground", t->groundCoord);
    coord("originCoord", t->originCoord);
    coord("destCoord", t->destinationCoord);
    if (t->headingDeg) parts << QString("heading=%1").arg(*t->headingDeg);
    if (t->altitudeFt) parts << QString("alt=%1").arg(*t->altitudeFt);
    if (t->minutesRemaining) parts << QString("minutes=%1").arg(*t->minutesRemaining);
    text("provider", t->providerName);
    text("link", t->linkType);
    text("rawOrg", t->rawNetworkOrg);
    return "{" + parts.join(", ").toStdString() + "}";
}

// The cases of one fixture file: [{"name", "input", "expected"}].
inline QJsonArray fixtureCases(const QString& file) {
    QFile f(QStringLiteral(CORVANE_INFLIGHT_FIXTURES) + "/" + file);
    // A file that cannot be opened gives the same empty array as malformed JSON, so callers have
    // to check that they received cases.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

}  // namespace corvane::inflight::testing
