/*
 * Supplies relay lists from a built-in table or from a JSON body, both as PopPreset values, and
 * can write a list back in the JSON shape the decoder reads. Decoding is strict about structure,
 * but a single relay with an unusable host is dropped without failing the rest. The lookups return
 * pointers into the caller's list, so these are valid only while that list lives unchanged.
 */
#include "pop_preset.h"

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "printable.h"

namespace corvane::app {

QList<PopPreset> builtinPops() {
    const QStringList hosts = QString::fromUtf8(kBuiltinRelayHosts).split(',');
    struct Row { const char* id; const char* label; const char* region; };
    static const Row rows[] = {
        {"usw2", "US West", "Oregon"},     {"use1", "US East", "Virginia"},
        {"euc1", "Europe", "Frankfurt"},   {"apse1", "SE Asia", "Singapore"},
        {"apne1", "East Asia", "Tokyo"},   {"apse2", "Oceania", "Sydney"},
        {"aps1", "South Asia", "Mumbai"},
    };
    QList<PopPreset> out;
    // Hosts are paired with rows by position, so the build setting must keep the order of the
    // table: its third entry goes to "euc1". When there are fewer hosts than rows the remaining
    // ones stay empty, and extra entries are ignored.
    for (int i = 0; i < 7; ++i) {
        out.append({QString::fromLatin1(rows[i].id), QString::fromLatin1(rows[i].label),
                    QString::fromLatin1(rows[i].region), i < hosts.size() ? hosts[i].trimmed() : QString()});
    }
    return out;
}

std::optional<QList<PopPreset>> decodePopsResponse(const QByteArray& body) {
    // The last argument turns exceptions off: malformed text gives a discarded value, which is
    // tested next.
    const auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto it = doc.find("pops");
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    QList<PopPreset> out;
    for (const auto& item : *it) {
        if (!item.is_object()) return std::nullopt;
        PopPreset p;
        for (auto [key, field] : {std::pair{"id", &p.id}, {"label", &p.label}, {"region", &p.region},
                                   {"host", &p.host}}) {
            const auto f = item.find(key);
            if (f == item.end() || !f->is_string()) return std::nullopt;
            *field = QString::fromStdString(f->get<std::string>());
        }
        // Names are shown and logged: printable. A host is handed to the engine: nothing but a
        // plain address will do.
        p.id = printable(p.id, 32);
        p.label = printable(p.label, 64);
        p.region = printable(p.region, 64);
        // printable returns its input unchanged only when there was nothing to replace or cut, so
        // the comparison finds control characters. The host is refused rather than cleaned, since
        // a changed address would name something else.
        if (p.host.isEmpty() || p.host.size() > 260 || printable(p.host) != p.host || p.host.contains(' ') ||
            p.host.contains(','))
            continue;
        out.append(p);
    }
    // The list can be empty, when the body had no relays or all were dropped; that is still a
    // decoded answer, unlike nullopt.
    return out;
}

QByteArray encodePopsResponse(const QList<PopPreset>& pops) {
    nlohmann::json list = nlohmann::json::array();
    for (const PopPreset& p : pops)
        list.push_back({{"id", p.id.toStdString()}, {"label", p.label.toStdString()},
                        {"region", p.region.toStdString()}, {"host", p.host.toStdString()}});
    return QByteArray::fromStdString(nlohmann::json{{"pops", list}}.dump());
}

QString hostBeforeColon(const QString& address) {
    const qsizetype colon = address.indexOf(':');
    // For "relay:443" the colon is at 5, so left(5) gives "relay".
    return colon < 0 ? address : address.left(colon);
}

const PopPreset* findPopById(const QList<PopPreset>& pops, const QString& id) {
    for (const auto& p : pops)
        if (p.id == id) return &p;
    return nullptr;
}

const PopPreset* findPopByHost(const QList<PopPreset>& pops, const QString& host) {
    for (const auto& p : pops)
        if (p.host == host) return &p;
    return nullptr;
}

}  // namespace corvane::app
