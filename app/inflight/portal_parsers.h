// Turning the JSON objects that airline portals answer into telemetry. No I/O here.
#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <utility>

#include "app/inflight/flight_telemetry.h"
#include "app/inflight/remote_probe_spec.h"

namespace corvane::inflight {

// The body as a JSON object; nothing for a parse error or a top level that is not an object.
std::optional<QJsonObject> parseJsonObject(const QByteArray& body);

// Panasonic flight data. Nothing on the ground (weight on wheels) or without route and position.
std::optional<FlightTelemetry> parsePanasonic(const QJsonObject& root);

// United flight information, without provider. Nothing without a route.
std::optional<FlightTelemetry> parseUnitedFlifo(const QJsonObject& root);
// Provider and link type from United session data's "VendorName"; nothing without one.
std::optional<std::pair<QString, QString>> unitedVendor(const QJsonObject& sessionData);

// Status tray, with or without the "Response" wrapper.
std::optional<FlightTelemetry> parseStatusTray(const QJsonObject& root);

// Flat answers (Viasat-served portals).
std::optional<FlightTelemetry> parseFlat(const QJsonObject& root);

// A portal described by the service.
std::optional<FlightTelemetry> parseRemote(const RemoteProbeSpec& spec, const QJsonObject& root);

}  // namespace corvane::inflight
