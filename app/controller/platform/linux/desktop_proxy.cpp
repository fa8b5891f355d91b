/*
 * Switches the GNOME and KDE proxy settings to local ports and back, through gsettings and
 * kwriteconfig. For GNOME, apply first saves the user's values and its own to a record file, then
 * writes the settings; restoreRecorded later uses that file both for a normal turn-off and after a
 * crash. The KDE backend keeps no record and only flips its switch when turned off.
 * LinuxDesktopProxy fans each call out to the backends that makeLinuxDesktopProxy found.
 */
#include "desktop_proxy.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <QFileInfo>

#include "app/controller/proxy_bypass.h"

namespace corvane::app {
namespace {

const QString kSchema = QStringLiteral("org.gnome.system.proxy");
const QString kLoopback = QStringLiteral("127.0.0.1");

// Backslashes and single quotes are escaped, so a\b becomes 'a\\b' in GVariant text. The result is
// also compared with what gsettings prints, so the form of the quotes matters.
QString quoted(const QString& s) {
    QString out = QStringLiteral("'");
    for (QChar c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + '\'';
}

// "169.254/16" → "169.254.0.0/16"; anything else as it is.
QString wholeNetwork(const QString& entry) {
    const int slash = entry.indexOf('/');
    // Entries without a slash are host names or single addresses, and a colon marks IPv6, where
    // filling up with dotted zeros would make no sense.
    if (slash < 0 || entry.contains(':')) return entry;
    QStringList parts = entry.left(slash).split('.');
    if (parts.size() >= 4) return entry;
    while (parts.size() < 4) parts << QStringLiteral("0");
    // mid(slash) keeps the slash itself, so the prefix length is carried over unchanged.
    return parts.join('.') + entry.mid(slash);
}

QStringList bypassList(const QStringList& bypassHosts) {
    QStringList all;
    for (const QString& h : fixedLocalBypass()) all << wholeNetwork(h);
    all << QStringLiteral("127.0.0.0/8") << QStringLiteral("::1");
    for (const QString& h : bypassHosts)
        if (!h.isEmpty()) all << wholeNetwork(h);
    all.removeDuplicates();
    return all;
}

// Every value the GNOME backend changes, as (schema suffix, key).
const std::pair<const char*, const char*> kGnomeKeys[] = {
    {"", "mode"},           {"", "ignore-hosts"},   {".http", "host"},  {".http", "port"},
    {".https", "host"},     {".https", "port"},     {".socks", "host"}, {".socks", "port"},
};

// Names one setting inside the record, such as ".http/port", or "/mode" for the main schema. apply
// and restoreRecorded must build the names the same way, or saved values would not be found again.
QString recordKey(const char* sub, const char* key) { return QString::fromLatin1(sub) + '/' + key; }

}  // namespace

QStringList gioIgnoreHosts(const QStringList& bypassHosts) { return bypassList(bypassHosts); }

// The comma and space match the way gsettings prints a list. restoreRecorded compares this text
// with the current setting to tell whether it is still ours.
QString gvariantStringArray(const QStringList& items) {
    QStringList q;
    for (const QString& s : items) q << quoted(s);
    return '[' + q.join(QStringLiteral(", ")) + ']';
}

GnomeProxy::GnomeProxy(QString gsettingsPath, QString recordPath)
    : tool_(std::move(gsettingsPath)), recordPath_(std::move(recordPath)) {}

bool GnomeProxy::set(const QString& schema, const QString& key, const QString& value) {
    return runTool(tool_, {QStringLiteral("set"), schema, key, value}).exitCode == 0;
}

// Failure gives an empty string, which the record then holds as "no known value" and
// restoreRecorded skips.
QString GnomeProxy::get(const QString& schema, const QString& key) {
    const ToolResult r = runTool(tool_, {QStringLiteral("get"), schema, key});
    return r.exitCode == 0 ? QString::fromUtf8(r.out).trimmed() : QString();
}

bool GnomeProxy::available() { return !get(kSchema, QStringLiteral("mode")).isEmpty(); }

bool GnomeProxy::apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) {
    if (!enabled) {
        // The result is not used, since it is also false when there was no record. What counts is
        // whether the settings still point at our ports.
        restoreRecorded();
        // A write without a session bus can exit 0 and store nothing: read it back.
        return !pointsAt(socksPort, httpPort);
    }
    // Both objects use recordKey names: saved holds the user's values, wrote the ones set below.
    // Reading the current settings while ours are active would save our own proxy as the user's,
    // so an earlier record takes precedence.
    QJsonObject saved, wrote;
    QFile existing(recordPath_);
    if (existing.open(QIODevice::ReadOnly)) {
        // Still ours from before (held off, or a run that crashed): the user's values are there.
        saved = QJsonDocument::fromJson(existing.readAll()).object().value(QStringLiteral("saved")).toObject();
    }
    if (saved.isEmpty())
        for (const auto& [sub, key] : kGnomeKeys) saved[recordKey(sub, key)] = get(kSchema + sub, key);
    // Values are kept in the exact text form passed to gsettings, so they can be compared with its
    // output later.
    wrote[recordKey("", "mode")] = quoted(QStringLiteral("manual"));
    wrote[recordKey("", "ignore-hosts")] = gvariantStringArray(bypassList(bypassHosts));
    for (const auto& [sub, port] : {std::pair{".socks", socksPort}, {".http", httpPort}, {".https", httpPort}}) {
        wrote[recordKey(sub, "host")] = quoted(kLoopback);
        wrote[recordKey(sub, "port")] = QString::number(port);
    }
    // The record is on disk before the first change, so a crash at any point can be undone.
    QDir().mkpath(QFileInfo(recordPath_).absolutePath());
    // QSaveFile writes to a temporary file and replaces the old record only on commit, so a crash
    // in between leaves the earlier record whole. If opening or committing fails, apply returns
    // before it has touched any setting.
    QSaveFile out(recordPath_);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.write(QJsonDocument(QJsonObject{{QStringLiteral("saved"), saved}, {QStringLiteral("wrote"), wrote}}).toJson());
    if (!out.commit()) return false;
    // The mode is held back until the hosts, ports and bypass list are in place, so applications
    // do not switch to a half-written proxy.
    for (const auto& [sub, key] : kGnomeKeys)
        if (QLatin1String(key) != QLatin1String("mode")) set(kSchema + sub, key, wrote[recordKey(sub, key)].toString());
    set(kSchema, QStringLiteral("mode"), wrote[recordKey("", "mode")].toString());
    // Exit codes are not enough to go by, so success is read from the settings themselves.
    return pointsAt(socksPort, httpPort);
}

bool GnomeProxy::restoreRecorded() {
    QFile f(recordPath_);
    if (!f.open(QIODevice::ReadOnly)) return false;  // nothing of ours was written
    // A record that does not parse gives an empty object; then every key below has no saved value
    // and is left alone.
    const QJsonObject record = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    const QJsonObject saved = record.value(QStringLiteral("saved")).toObject();
    const QJsonObject wrote = record.value(QStringLiteral("wrote")).toObject();
    bool restored = false;
    // Mode first, so no moment has the user's mode with our hosts.
    for (const auto& [sub, key] : kGnomeKeys) {
        const QString k = recordKey(sub, key);
        // A setting goes back only if its saved value is known and its current text equals what we
        // wrote. If we wrote port 8080 and the user has since chosen 3128, 3128 stays.
        const QString before = saved.value(k).toString();
        if (before.isEmpty() || get(kSchema + sub, key) != wrote.value(k).toString()) continue;  // theirs now
        // One successful write is enough for a true result.
        restored |= set(kSchema + sub, key, before);
    }
    // The record goes even if no value was put back. Were it kept, the next apply would take its
    // old values for the user's current ones.
    QFile::remove(recordPath_);
    return restored;
}

// The ports are not needed, because the record holds the exact values that were written.
bool GnomeProxy::recoverAfterCrash(quint16, quint16) { return restoreRecorded(); }

bool GnomeProxy::pointsAt(quint16 socksPort, quint16 httpPort) {
    if (get(kSchema, QStringLiteral("mode")) != QLatin1String("'manual'")) return false;
    const auto at = [&](const QString& sub, quint16 port) {
        return get(kSchema + sub, QStringLiteral("host")) == quoted(kLoopback) &&
               get(kSchema + sub, QStringLiteral("port")) == QString::number(port);
    };
    // Either protocol on our port suffices. Turning off relies on this too: it fails while one of
    // them still matches in manual mode.
    return at(QStringLiteral(".http"), httpPort) || at(QStringLiteral(".socks"), socksPort);
}

KdeProxy::KdeProxy(QString writeTool, QString readTool) : tool_(std::move(writeTool)), readTool_(std::move(readTool)) {}

bool KdeProxy::write(const QString& key, const QString& value) {
    return runTool(tool_, {QStringLiteral("--file"), QStringLiteral("kioslaverc"), QStringLiteral("--group"),
                           QStringLiteral("Proxy Settings"), QStringLiteral("--key"), key, value})
               .exitCode == 0;
}

bool KdeProxy::apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) {
    // The addresses stay in kioslaverc; only the switch is cleared.
    if (!enabled) return write(QStringLiteral("ProxyType"), QStringLiteral("0"));
    bool ok = write(QStringLiteral("NoProxyFor"), bypassList(bypassHosts).join(','));
    ok &= write(QStringLiteral("httpProxy"), QStringLiteral("http://127.0.0.1 %1").arg(httpPort));
    ok &= write(QStringLiteral("httpsProxy"), QStringLiteral("http://127.0.0.1 %1").arg(httpPort));
    ok &= write(QStringLiteral("socksProxy"), QStringLiteral("socks://127.0.0.1 %1").arg(socksPort));
    // The switch comes last, after the addresses. It is written even if one of those writes
    // failed, and the result is then false.
    ok &= write(QStringLiteral("ProxyType"), QStringLiteral("1"));
    return ok;
}

bool KdeProxy::pointsAt(quint16 socksPort, quint16 httpPort) {
    // An empty path means that kreadconfig was not found, so the state cannot be confirmed.
    if (readTool_.isEmpty()) return false;
    const auto read = [&](const QString& key) {
        return QString::fromUtf8(runTool(readTool_, {QStringLiteral("--file"), QStringLiteral("kioslaverc"),
                                                     QStringLiteral("--group"), QStringLiteral("Proxy Settings"),
                                                     QStringLiteral("--key"), key})
                                     .out)
            .trimmed();
    };
    return read(QStringLiteral("ProxyType")) == QLatin1String("1") &&
           (read(QStringLiteral("httpProxy")) == QStringLiteral("http://127.0.0.1 %1").arg(httpPort) ||
            read(QStringLiteral("socksProxy")) == QStringLiteral("socks://127.0.0.1 %1").arg(socksPort));
}

LinuxDesktopProxy::LinuxDesktopProxy(std::vector<std::unique_ptr<SystemProxy>> backends)
    : backends_(std::move(backends)) {}

QString LinuxDesktopProxy::name() const {
    QStringList names;
    for (const auto& b : backends_) names << b->name();
    // With both desktops present this gives "gnome+kde".
    return names.isEmpty() ? QStringLiteral("none") : names.join('+');
}

bool LinuxDesktopProxy::apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) {
    // Starts false for an empty list, so having no backend is reported as failure. A failing
    // backend does not keep the later ones from being called.
    bool ok = !backends_.empty();
    for (const auto& b : backends_) ok &= b->apply(enabled, socksPort, httpPort, bypassHosts);
    return ok;
}

bool LinuxDesktopProxy::recoverAfterCrash(quint16 socksPort, quint16 httpPort) {
    bool restored = false;
    // The |= operator still calls the remaining backends after one has restored something.
    for (const auto& b : backends_) restored |= b->recoverAfterCrash(socksPort, httpPort);
    return restored;
}

bool LinuxDesktopProxy::pointsAt(quint16 socksPort, quint16 httpPort) {
    for (const auto& b : backends_)
        if (b->pointsAt(socksPort, httpPort)) return true;
    return false;
}

std::unique_ptr<SystemProxy> makeLinuxDesktopProxy(const QString& recordDir) {
    std::vector<std::unique_ptr<SystemProxy>> backends;
    const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (!gsettings.isEmpty()) {
        auto gnome = std::make_unique<GnomeProxy>(gsettings, recordDir + QStringLiteral("/gnome-proxy-record.json"));
        // A backend that does not answer is dropped here, before it could write a record.
        if (gnome->available()) backends.push_back(std::move(gnome));
    }
    for (const char* v : {"6", "5"}) {
        const QString w = QStandardPaths::findExecutable(QStringLiteral("kwriteconfig") + v);
        if (!w.isEmpty()) {
            backends.push_back(
                std::make_unique<KdeProxy>(w, QStandardPaths::findExecutable(QStringLiteral("kreadconfig") + v)));
            // Stops at the first version found, so kioslaverc is not written twice by two tools.
            break;
        }
    }
    return std::make_unique<LinuxDesktopProxy>(std::move(backends));
}

}  // namespace corvane::app
