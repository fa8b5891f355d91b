/*
 * Derives display texts and the relay list from plain values, and compares version strings. The
 * functions hold no state. The two relay functions read the selected id in the same way: "auto"
 * and "custom" are special, other ids are looked up among the presets, and an unknown id is
 * treated much like "auto".
 */
#include "labels.h"

#include <QStringList>

namespace corvane::app {

// The unit is chosen before rounding: 1536 bytes are 1.5 KB and print as "2 KB", and 1048575 bytes
// still print as "1024 KB".
QString formatBytes(uint64_t bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    const double kb = double(bytes) / 1024.0;
    if (kb < 1024) return QString::asprintf("%.0f KB", kb);
    const double mb = kb / 1024.0;
    if (mb < 1024) return QString::asprintf("%.1f MB", mb);
    return QString::asprintf("%.2f GB", mb / 1024.0);
}

QString transportLabel(const QString& transport) {
    return transport == QLatin1String("quic-bbr") ? QStringLiteral("QUIC-BBR") : transport.toUpper();
}

static QString labelWithRegion(const PopPreset& p) { return p.label + QStringLiteral(" (") + p.region + ')'; }

QString activePopLabel(bool connected, const QString& activeServer, const QString& selectedPopId,
                       const QString& customServer, const QList<PopPreset>& pops) {
    // While connected, the server in use wins over the selection; a host that matches no preset is
    // shown as it is.
    if (connected && !activeServer.isEmpty()) {
        const PopPreset* p = findPopByHost(pops, activeServer);
        return p ? labelWithRegion(*p) : activeServer;
    }
    if (selectedPopId == QLatin1String("auto"))
        return QStringLiteral("Auto \u00b7 %1 Global PoPs").arg(pops.size());
    if (selectedPopId == QLatin1String("custom"))
        return customServer.isEmpty() ? QStringLiteral("Custom Server") : customServer;
    const PopPreset* p = findPopById(pops, selectedPopId);
    return p ? labelWithRegion(*p) : QStringLiteral("Auto \u00b7 Global");
}

RelayChoice chooseRelay(const QString& selectedPopId, const QString& customServer, const QList<PopPreset>& pops) {
    const auto allHosts = [&] {
        QStringList hosts;
        for (const auto& p : pops)
            if (!p.host.isEmpty()) hosts << p.host;  // a build without relays has rows without hosts
        return hosts.join(',');
    };
    if (selectedPopId == QLatin1String("auto")) return {allHosts(), QStringLiteral("Connecting\u2026")};
    if (selectedPopId == QLatin1String("custom")) return {customServer.trimmed(), QStringLiteral("Connecting\u2026")};
    if (const PopPreset* p = findPopById(pops, selectedPopId))
        return {p->host, QStringLiteral("Connecting to ") + p->region + QStringLiteral("\u2026")};
    // An id that is no longer among the presets falls back to all hosts, without a new status
    // note.
    return {allHosts(), std::nullopt};
}

// Empty pieces are skipped and those that are not whole numbers are dropped, so "1.2-beta.3"
// becomes 1 and 3.
static QList<long long> versionPieces(const QString& text) {
    QList<long long> out;
    for (const QString& piece : text.split('.', Qt::SkipEmptyParts)) {
        bool ok = false;
        const long long n = piece.toLongLong(&ok, 10);
        if (ok) out << n;
    }
    return out;
}

// Compares piece by piece as numbers, so "1.10" is newer than "1.9". Missing pieces count as 0,
// which makes "1.2" and "1.2.0" equal, and equal versions return false.
bool isVersionNewer(const QString& candidate, const QString& than) {
    const auto a = versionPieces(candidate);
    const auto b = versionPieces(than);
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const long long x = i < a.size() ? a[i] : 0;
        const long long y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace corvane::app
