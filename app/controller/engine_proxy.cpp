// The desktop's proxy settings: on once traffic can flow, off at disconnect, and the crash check.
#include "corvane_engine.h"
#include "proxy_bypass.h"

namespace corvane::app {

QStringList CorvaneEngine::bypassHostsForProxy() const {
    return app::bypassHostsForProxy(globalPops_, customServer_, options_.remoteBypassHosts());
}

void CorvaneEngine::setSystemWiFiProxy(bool enabled, const QStringList& bypassHosts) {
    proxy_->request(enabled, bypassHosts);
}

// Turning the proxy off passes an empty bypass list, so the hosts are worked out only when it is
// turned on.
void CorvaneEngine::wantProxy(bool on) { setSystemWiFiProxy(on, on ? bypassHostsForProxy() : QStringList()); }

void CorvaneEngine::onProxyStateChanged() {
    // Emitted before the error is updated, so a directly connected slot still sees the previous
    // connectionError_.
    emit isSystemProxyEnabledChanged();
    const bool notSet = proxy_->state() == ProxyGuard::State::notSet;
    // An unset proxy is an error only while connected; otherwise it neither raises nor clears one.
    // Any other state clears the error, but only when it is proxyNotSet, so a different failure
    // stays in place.
    if (notSet && isConnected_)
        fail(ConnectionError::proxyNotSet,
             QStringLiteral("Could not set the desktop's proxy: programs are not using the tunnel. "
                            "Point them at 127.0.0.1:%1 (SOCKS) or :%2 (HTTP)")
                 .arg(options_.socksPort)
                 .arg(options_.httpPort));
    else if (!notSet && connectionError_ == ConnectionError::proxyNotSet)
        fail(ConnectionError::none, {});
}

void CorvaneEngine::restoreGroundWiFi() {
    if (attempt_ != 0) proxyResetByUser_ = true;  // a reconnect must not undo it
    setSystemWiFiProxy(false, {});
    assign(statusNote_, QStringLiteral("Ground Wi-Fi proxy settings restored"), &CorvaneEngine::statusNoteChanged);
}

void CorvaneEngine::runCrashGuard() { proxy_->recoverAfterCrash(); }

}  // namespace corvane::app
