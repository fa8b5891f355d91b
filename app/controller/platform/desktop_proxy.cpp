#include "desktop_proxy.h"

#include <QStandardPaths>

#include "../proxy_bypass.h"

namespace corvane::app {
namespace {

const QString kSchema = QStringLiteral("org.gnome.system.proxy");
const QString kLoopback = QStringLiteral("127.0.0.1");

// Makes a GVariant text string: backslashes and single quotes get a backslash in front, so it's
// becomes 'it\'s'. Without this a quote in a host name would end the string early.
QString quoted(const QString& s) {
    QString out = QStringLiteral("'");
    for (QChar c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + '\'';
}

// Merges the fixed local entries, the IPv6 loopback and the caller's hosts. Empty entries are
// dropped, and of duplicates the first one stays, so the order is stable.
QStringList bypassList(const QStringList& bypassHosts) {
    QStringList all = fixedLocalBypass();
    all << QStringLiteral("::1");
    for (const QString& h : bypassHosts)
        if (!h.isEmpty()) all << h;
    all.removeDuplicates();
    return all;
}

}  // namespace

QString gvariantStringArray(const QStringList& items) {
    QStringList q;
    for (const QString& s : items) q << quoted(s);
    return '[' + q.join(QStringLiteral(", ")) + ']';
}

GnomeProxy::GnomeProxy(QString gsettingsPath) : tool_(std::move(gsettingsPath)) {}

bool GnomeProxy::set(const QString& schema, const QString& key, const QString& value) {
    return runTool(tool_, {QStringLiteral("set"), schema, key, value}).exitCode == 0;
}

// An empty result means that the tool failed. A setting that is an empty string still prints its
// two quotes, so the two cases stay apart.
QString GnomeProxy::get(const QString& schema, const QString& key) {
    const ToolResult r = runTool(tool_, {QStringLiteral("get"), schema, key});
    return r.exitCode == 0 ? QString::fromUtf8(r.out).trimmed() : QString();
}

// Reading one key is enough: it fails when the schema is not installed.
bool GnomeProxy::available() { return !get(kSchema, QStringLiteral("mode")).isEmpty(); }

bool GnomeProxy::apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) {
    if (!enabled) {
        set(kSchema, QStringLiteral("mode"), quoted(QStringLiteral("none")));
        // Reset puts the list back to the schema's default.
        runTool(tool_, {QStringLiteral("reset"), kSchema, QStringLiteral("ignore-hosts")});
        // A write without a session bus can exit 0 and store nothing: read it back.
        return get(kSchema, QStringLiteral("mode")) == QLatin1String("'none'");
    }
    set(kSchema, QStringLiteral("ignore-hosts"), gvariantStringArray(bypassList(bypassHosts)));
    // The suffix selects the child schema, for example org.gnome.system.proxy.socks. HTTP and
    // HTTPS share one port. Results of the single writes are not collected, because the read-back
    // at the end decides.
    for (const auto& [sub, port] : {std::pair{QStringLiteral(".socks"), socksPort}, {QStringLiteral(".http"), httpPort},
                                    {QStringLiteral(".https"), httpPort}}) {
        set(kSchema + sub, QStringLiteral("host"), quoted(kLoopback));
        set(kSchema + sub, QStringLiteral("port"), QString::number(port));
    }
    set(kSchema, QStringLiteral("mode"), quoted(QStringLiteral("manual")));
    return pointsAt(socksPort, httpPort);
}

bool GnomeProxy::pointsAt(quint16 socksPort, quint16 httpPort) {
    // gsettings prints strings with their quotes, so the comparison includes them; a port is a
    // number and prints bare.
    if (get(kSchema, QStringLiteral("mode")) != QLatin1String("'manual'")) return false;
    const auto at = [&](const QString& sub, quint16 port) {
        return get(kSchema + sub, QStringLiteral("host")) == quoted(kLoopback) &&
               get(kSchema + sub, QStringLiteral("port")) == QString::number(port);
    };
    // One matching protocol is enough to count as pointing at us.
    return at(QStringLiteral(".http"), httpPort) || at(QStringLiteral(".socks"), socksPort);
}

KdeProxy::KdeProxy(QString writeTool, QString readTool) : tool_(std::move(writeTool)), readTool_(std::move(readTool)) {}

bool KdeProxy::write(const QString& key, const QString& value) {
    return runTool(tool_, {QStringLiteral("--file"), QStringLiteral("kioslaverc"), QStringLiteral("--group"),
                           QStringLiteral("Proxy Settings"), QStringLiteral("--key"), key, value})
               .exitCode == 0;
}

bool KdeProxy::apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) {
    // Only the switch changes here; the addresses and the bypass list stay in the file.
    if (!enabled) return write(QStringLiteral("ProxyType"), QStringLiteral("0"));
    // The &= operator does not short-circuit, so after a failed write the remaining keys are still
    // written and the result is false.
    bool ok = write(QStringLiteral("NoProxyFor"), bypassList(bypassHosts).join(','));
    ok &= write(QStringLiteral("httpProxy"), QStringLiteral("http://127.0.0.1 %1").arg(httpPort));
    ok &= write(QStringLiteral("httpsProxy"), QStringLiteral("http://127.0.0.1 %1").arg(httpPort));
    ok &= write(QStringLiteral("socksProxy"), QStringLiteral("socks://127.0.0.1 %1").arg(socksPort));
    ok &= write(QStringLiteral("ProxyType"), QStringLiteral("1"));
    return ok;
}

bool KdeProxy::pointsAt(quint16 socksPort, quint16 httpPort) {
    // Without the read tool nothing can be confirmed, so the answer is no.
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
    return names.isEmpty() ? QStringLiteral("none") : names.join('+');
}

bool LinuxDesktopProxy::apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) {
    // With no backend nothing can be applied, which counts as failure. Otherwise each backend gets
    // the call, even after an earlier one failed.
    bool ok = !backends_.empty();
    for (const auto& b : backends_) ok &= b->apply(enabled, socksPort, httpPort, bypassHosts);
    return ok;
}

bool LinuxDesktopProxy::pointsAt(quint16 socksPort, quint16 httpPort) {
    for (const auto& b : backends_)
        if (b->pointsAt(socksPort, httpPort)) return true;
    return false;
}

std::unique_ptr<SystemProxy> makeLinuxDesktopProxy() {
    std::vector<std::unique_ptr<SystemProxy>> backends;
    const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (!gsettings.isEmpty()) {
        auto gnome = std::make_unique<GnomeProxy>(gsettings);
        // gsettings can be installed without GNOME's proxy schema, so the backend is kept only if
        // it answers.
        if (gnome->available()) backends.push_back(std::move(gnome));
    }
    // Version 6 is tried first and the loop stops at the first write tool found, so there is at
    // most one KDE backend. The read tool is looked up with the same version number.
    for (const char* v : {"6", "5"}) {
        const QString w = QStandardPaths::findExecutable(QStringLiteral("kwriteconfig") + v);
        if (!w.isEmpty()) {
            backends.push_back(
                std::make_unique<KdeProxy>(w, QStandardPaths::findExecutable(QStringLiteral("kreadconfig") + v)));
            break;
        }
    }
    // The result is never null; without any tools it wraps an empty list, and its apply returns
    // false.
    return std::make_unique<LinuxDesktopProxy>(std::move(backends));
}

}  // namespace corvane::app
