/*
 * Reads and changes the macOS proxy settings by running a command-line tool once per setting.
 * Applying and checking both begin by listing the network services to find the Wi-Fi one, so its
 * name is looked up afresh each time rather than kept. The free functions parse that list and
 * build the argument lists without running anything; the class runs the tool and reads its output.
 * The tool's path is the only state.
 */
#include "networksetup_proxy.h"

#include <QStringDecoder>

#include "app/controller/proxy_bypass.h"

namespace corvane::app {

QString pickWiFiServiceName(const QString& listOutput) {
    QStringList names;
    for (const QString& raw : listOutput.split('\n')) {
        const QString line = raw.trimmed();
        // The tool marks a disabled service with a leading asterisk and explains this in a heading
        // line; neither is a service to configure.
        if (line.isEmpty() || line.startsWith(QLatin1String("An asterisk")) || line.startsWith('*')) continue;
        names << line;
    }
    // An exact name wins wherever it stands: with "USB Wi-Fi" listed before "Wi-Fi", the loop
    // below would return the first, but this line returns the second.
    if (names.contains(QStringLiteral("Wi-Fi"))) return QStringLiteral("Wi-Fi");
    for (const QString& n : names) {
        const QString lower = n.toLower();
        if (lower.contains(QLatin1String("wi-fi")) || lower.contains(QLatin1String("wlan")) ||
            lower.contains(QLatin1String("airport")))
            return n;
    }
    return QStringLiteral("Wi-Fi");
}

QList<QStringList> networkSetupCommands(const QString& service, bool enabled, quint16 socksPort, quint16 httpPort,
                                        const QStringList& bypassHosts) {
    const QString loopback = QStringLiteral("127.0.0.1");
    if (!enabled) {
        // Switching off touches only the states and the bypass list, which shrinks to two entries;
        // the server addresses and ports stay stored.
        return {{QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("off")},
                {QStringLiteral("-setwebproxystate"), service, QStringLiteral("off")},
                {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("off")},
                {QStringLiteral("-setproxybypassdomains"), service, QStringLiteral("*.local"), QStringLiteral("169.254/16")}};
    }
    QStringList bypass{QStringLiteral("-setproxybypassdomains"), service};
    bypass << fixedLocalBypass();
    for (const QString& h : bypassHosts)
        if (!h.isEmpty()) bypass << h;
    // The bypass list goes first, so that the exempt hosts are in place before any traffic is sent
    // to the proxies. HTTP and HTTPS share httpPort.
    return {bypass,
            {QStringLiteral("-setsocksfirewallproxy"), service, loopback, QString::number(socksPort)},
            {QStringLiteral("-setsocksfirewallproxystate"), service, QStringLiteral("on")},
            {QStringLiteral("-setwebproxy"), service, loopback, QString::number(httpPort)},
            {QStringLiteral("-setwebproxystate"), service, QStringLiteral("on")},
            {QStringLiteral("-setsecurewebproxy"), service, loopback, QString::number(httpPort)},
            {QStringLiteral("-setsecurewebproxystate"), service, QStringLiteral("on")}};
}

NetworkSetupProxy::NetworkSetupProxy(QString toolPath) : tool_(std::move(toolPath)) {}

void NetworkSetupProxy::runNetworkSetup(const QStringList& arguments) { runTool(tool_, arguments); }

QString NetworkSetupProxy::detectWiFiServiceName() {
    const ToolResult r = runTool(tool_, {QStringLiteral("-listallnetworkservices")});
    // runTool gives a negative code when the tool did not start, timed out or crashed; with any
    // other code the output is still parsed.
    if (r.exitCode < 0) return QStringLiteral("Wi-Fi");
    // Stateless makes a multi-byte character cut off at the end count as an error instead of being
    // held back for a next chunk.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(r.out);
    if (utf8.hasError()) return QStringLiteral("Wi-Fi");
    return pickWiFiServiceName(text);
}

void NetworkSetupProxy::applySystemProxySync(const QString& service, bool enabled, quint16 socksPort, quint16 httpPort,
                                             const QStringList& bypassHosts) {
    // Failures of single commands are ignored: the following ones still run.
    for (const QStringList& args : networkSetupCommands(service, enabled, socksPort, httpPort, bypassHosts))
        runNetworkSetup(args);
}

bool NetworkSetupProxy::apply(bool enabled, quint16 socksPort, quint16 httpPort, const QStringList& bypassHosts) {
    applySystemProxySync(detectWiFiServiceName(), enabled, socksPort, httpPort, bypassHosts);
    return true;
}

bool NetworkSetupProxy::pointsAt(quint16 socksPort, quint16 httpPort) {
    const QString service = detectWiFiServiceName();
    const auto check = [&](const char* getter, quint16 port) {
        const ToolResult r = runTool(tool_, {QString::fromLatin1(getter), service});
        const QString out = QString::fromUtf8(r.out);
        return out.contains(QLatin1String("Enabled: Yes")) && out.contains(QLatin1String("Server: 127.0.0.1")) &&
               out.contains(QStringLiteral("Port: %1").arg(port));
    };
    // One match is enough. The SOCKS query runs only when the web proxy does not match, which
    // saves starting the tool again.
    return check("-getwebproxy", httpPort) || check("-getsocksfirewallproxy", socksPort);
}

}  // namespace corvane::app
