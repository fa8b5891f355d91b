/*
 * Converts portal probe descriptions between JSON and RemoteProbeSpec. Parsing is strict: small
 * helpers check the type of each known key, and one failure refuses the spec and with it the whole
 * list. toJson() is the inverse, and leaves out what is not set.
 */
#include "app/inflight/remote_probe_spec.h"

#include <QJsonArray>

namespace corvane::inflight {
namespace {

// A list of strings; nothing when it is not an array or holds anything but strings.
std::optional<QStringList> stringList(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    QStringList out;
    for (const QJsonValue& item : value.toArray()) {
        // One wrong element refuses the whole list. An empty array passes and gives an empty list.
        if (!item.isString()) return std::nullopt;
        out.append(item.toString());
    }
    return out;
}

// value() answers undefined for a missing key, so a missing key and an explicit null are treated
// alike.
bool absent(const QJsonValue& v) { return v.isUndefined() || v.isNull(); }

// Optional text: absent/null gives an empty optional, a string its value, anything else fails.
bool optionalText(const QJsonValue& v, std::optional<QString>& out) {
    if (absent(v)) return true;
    if (!v.isString()) return false;
    out = v.toString();
    return true;
}

// Returns whether the value is acceptable, not whether there is one: absent is true with out
// untouched, while a malformed list is false.
bool optionalList(const QJsonValue& v, std::optional<QStringList>& out) {
    if (absent(v)) return true;
    out = stringList(v);
    return out.has_value();
}

QJsonArray toArray(const QStringList& list) { return QJsonArray::fromStringList(list); }

}  // namespace

std::optional<RemoteProbeSpec> parseRemoteProbeSpec(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    RemoteProbeSpec spec;
    if (!o.value("url").isString()) return std::nullopt;
    spec.url = o.value("url").toString();
    auto origin = stringList(o.value("origin_keys"));
    auto dest = stringList(o.value("dest_keys"));
    if (!origin || !dest) return std::nullopt;
    spec.originKeys = *origin;
    spec.destKeys = *dest;
    // The first failure ends the chain. The half-filled spec is local and is dropped.
    if (!optionalText(o.value("provider"), spec.provider) || !optionalText(o.value("link_type"), spec.linkType) ||
        !optionalList(o.value("lat_keys"), spec.latKeys) || !optionalList(o.value("lon_keys"), spec.lonKeys)) {
        return std::nullopt;
    }
    return spec;
}

std::optional<QList<RemoteProbeSpec>> parseRemoteProbeSpecList(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    QList<RemoteProbeSpec> out;
    for (const QJsonValue& item : value.toArray()) {
        auto spec = parseRemoteProbeSpec(item);
        // All or nothing: with three specs and a bad second one, the first is discarded as well.
        if (!spec) return std::nullopt;
        out.append(*spec);
    }
    return out;
}

// Unset optionals are omitted, not written as null, and an empty list is written as [].
// parseRemoteProbeSpec() therefore reads back an equal spec.
QJsonObject toJson(const RemoteProbeSpec& spec) {
    QJsonObject o;
    o["url"] = spec.url;
    if (spec.provider) o["provider"] = *spec.provider;
    if (spec.linkType) o["link_type"] = *spec.linkType;
    o["origin_keys"] = toArray(spec.originKeys);
    o["dest_keys"] = toArray(spec.destKeys);
    if (spec.latKeys) o["lat_keys"] = toArray(*spec.latKeys);
    if (spec.lonKeys) o["lon_keys"] = toArray(*spec.lonKeys);
    return o;
}

}  // namespace corvane::inflight
