// The desktop's proxy settings: on at connect, off at disconnect, and the crash guard.
#include <QTcpSocket>
#include <QtConcurrent/QtConcurrentRun>

#include "corvane_engine.h"
#include "proxy_bypass.h"
#include "platform/system_proxy.h"

namespace corvane::app {

QStringList CorvaneEngine::bypassHostsForProxy() const {
    return app::bypassHostsForProxy(globalPops_, customServer_, options_.remoteBypassHosts());
}

void CorvaneEngine::setSystemWiFiProxy(bool enabled, const QStringList& bypassHosts) {
    auto proxy = options_.systemProxy;
    const quint16 socks = options_.socksPort, http = options_.httpPort;
    // One worker thread: changes run in call order, so the last request is the one left in place.
    QtConcurrent::run(&proxyThread_, [=] {
        if (proxy) proxy->apply(enabled, socks, http, bypassHosts);
    }).then(this, [this, enabled] { assign(isSystemProxyEnabled_, enabled, &CorvaneEngine::isSystemProxyEnabledChanged); });
}

void CorvaneEngine::restoreGroundWiFi() {
    setSystemWiFiProxy(false, {});
    assign(statusNote_, QStringLiteral("Ground Wi-Fi proxy settings restored"), &CorvaneEngine::statusNoteChanged);
}

void CorvaneEngine::runCrashGuard() {
    auto proxy = options_.systemProxy;
    if (!proxy) return;
    const quint16 socks = options_.socksPort, http = options_.httpPort;
    QtConcurrent::run(&proxyThread_, [=] {
        if (!proxy->pointsAt(socks, http)) return false;
        // Something of ours still listening (another instance, the CLI): leave it alone.
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), http);
        if (probe.waitForConnected(500)) return false;
        proxy->apply(false, socks, http, {});
        return true;
    }).then(this, [this](bool restored) {
        if (!restored) return;
        assign(isSystemProxyEnabled_, false, &CorvaneEngine::isSystemProxyEnabledChanged);
        assign(statusNote_, QStringLiteral("Proxy settings restored after an unexpected exit"),
               &CorvaneEngine::statusNoteChanged);
        emit proxyRestoredAfterCrash();
    });
}

}  // namespace corvane::app
