// A relay the user can pick, the built-in list and the service's relay-list body.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace corvane::app {

struct PopPreset {
    QString id;
    QString label;
    QString region;
    QString host;  // "host:port", handed to the engine
    bool operator==(const PopPreset&) const = default;
};

// The seven built-in relays, in display order (addresses are a build setting).
QList<PopPreset> builtinPops();

// Body of GET /v1/pops: {"pops": [{"id","label","region","host"}, ...]}. Any missing key or
// wrong type rejects the whole body.
std::optional<QList<PopPreset>> decodePopsResponse(const QByteArray& body);
// The same shape, for keeping the last list the service gave.
QByteArray encodePopsResponse(const QList<PopPreset>& pops);

// The part of a relay address before the first ':' (the whole text when there is none).
QString hostBeforeColon(const QString& address);

const PopPreset* findPopById(const QList<PopPreset>& pops, const QString& id);
const PopPreset* findPopByHost(const QList<PopPreset>& pops, const QString& host);

}  // namespace corvane::app
