// Lenient readers for the loosely typed values airline portals send. An absent key is an
// undefined QJsonValue and gives nothing.
#pragma once
#include <QJsonValue>
#include <QString>
#include <QtGlobal>
#include <optional>

#include "app/inflight/flight_telemetry.h"

namespace corvane::inflight {

// A number, or a text holding exactly one floating-point number (surrounding white space allowed).
std::optional<double> parseDouble(const QJsonValue& value);
// An integer; a finite number rounded half away from zero; or a text holding a decimal integer.
// Anything outside the signed 64-bit range gives nothing.
std::optional<qint64> parseInt(const QJsonValue& value);
// An object with "latitude"/"lat" and "longitude"/"lon", in range and not both 0.
std::optional<GeoCoord> parseCoordObject(const QJsonValue& value);
// A position only when both values are present, finite, within ±90 and ±180, and not both 0:
// a portal's "NaN" or 1e308 is no position at all.
std::optional<GeoCoord> checkedCoord(std::optional<double> lat, std::optional<double> lon);
// Three or four letters, upper-cased; a four-letter code starting with K loses the K.
std::optional<QString> cleanAirportCode(const std::optional<QString>& code);

// The text of a string value, nothing for any other type.
std::optional<QString> stringValue(const QJsonValue& value);

}  // namespace corvane::inflight
