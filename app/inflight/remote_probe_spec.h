// A portal probe described by the service at run time: where to fetch and which keys to read.
#pragma once
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace corvane::inflight {

struct RemoteProbeSpec {
    QString url;
    std::optional<QString> provider;
    std::optional<QString> linkType;
    QStringList originKeys;
    QStringList destKeys;
    std::optional<QStringList> latKeys;
    std::optional<QStringList> lonKeys;
    bool operator==(const RemoteProbeSpec&) const = default;
};

// Keys "url", "provider", "link_type", "origin_keys", "dest_keys", "lat_keys", "lon_keys".
// Nothing when a required key is missing or any known key has the wrong type (null counts as absent
// for the optional keys). Unknown keys are ignored.
std::optional<RemoteProbeSpec> parseRemoteProbeSpec(const QJsonValue& value);
// A JSON array of specs; nothing when it is not an array or any element is refused.
std::optional<QList<RemoteProbeSpec>> parseRemoteProbeSpecList(const QJsonValue& value);
QJsonObject toJson(const RemoteProbeSpec& spec);

}  // namespace corvane::inflight
