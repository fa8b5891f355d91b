// The engine's events drive the connection state: "Connected" follows the engine's word that
// traffic can flow, and a tunnel that cannot carry traffic for a while gives the desktop its
// direct connection back (unless the user keeps the proxies on as a kill switch).
#include <QTimer>

#include "corvane_engine.h"
#include "session/engine_event.h"

namespace corvane::app {

void CorvaneEngine::onEngineEvent(quint64 run, const QByteArray& json) {
    if (run == 0 || run != attempt_) return;  // an earlier attempt's engine, or none
    const std::optional<EngineEvent> event = decodeEngineEvent(json);
    if (!event) return;
    switch (event->kind) {
    case EngineEvent::Kind::ready:
        becomeReady(event->tier);
        break;
    case EngineEvent::Kind::authRefused:
        endSession();
        fail(ConnectionError::tokenRefused,
             QStringLiteral("The relay did not accept your access token. Check it in Settings"));
        break;
    case EngineEvent::Kind::relayUnreachable:
        fail(ConnectionError::relayUnreachable, QStringLiteral("Can't reach a relay. Still trying\u2026"));
        becomeUnready(QStringLiteral("Can't reach a relay"));
        break;
    case EngineEvent::Kind::relayImpostor:
        // Not a slow relay: something between the laptop and the relay answers in its place.
        fail(ConnectionError::relayImpostor,
             QStringLiteral("The relay could not prove it is ours: this network may be intercepting "
                            "the connection. Still trying\u2026"));
        becomeUnready(QStringLiteral("Relay not verified"));
        break;
    case EngineEvent::Kind::reconnecting:
        becomeUnready(QStringLiteral("Reconnecting\u2026"));
        break;
    case EngineEvent::Kind::listenFailed:
        listenFailedPort_ = event->port;
        break;
    case EngineEvent::Kind::starting:
    case EngineEvent::Kind::carriers:
    case EngineEvent::Kind::stopped:
        break;
    }
}

void CorvaneEngine::becomeReady(const QString& tier) {
    delete downTimer_;
    downTimer_ = nullptr;
    if (connectionError_ == ConnectionError::relayUnreachable || connectionError_ == ConnectionError::relayImpostor)
        fail(ConnectionError::none, {});
    if (!tier.isEmpty()) assign(tier_, tier, &CorvaneEngine::tierChanged);
    assign(isReconnecting_, false, &CorvaneEngine::isReconnectingChanged);
    assign(isConnecting_, false, &CorvaneEngine::isConnectingChanged);
    if (isConnected_) return;
    assign(isConnected_, true, &CorvaneEngine::isConnectedChanged);
    assign(proxyHeldOff_, false, &CorvaneEngine::proxyHeldOffChanged);
    if (autoRouteWiFi_ && !proxyResetByUser_) wantProxy(true);
    if (!everReady_) {
        everReady_ = true;
        connectedAt_ = QDateTime::currentDateTimeUtc();
        startPerfMonitoring();
    }
    assign(statusNote_, QString(), &CorvaneEngine::statusNoteChanged);
    refreshStats();
}

void CorvaneEngine::becomeUnready(const QString& note) {
    assign(statusNote_, note, &CorvaneEngine::statusNoteChanged);
    if (!everReady_) return;  // still the first connecting: nothing routed to us yet
    assign(isConnected_, false, &CorvaneEngine::isConnectedChanged);
    assign(isReconnecting_, true, &CorvaneEngine::isReconnectingChanged);
    assign(isConnecting_, true, &CorvaneEngine::isConnectingChanged);
    if (downTimer_) return;
    downTimer_ = new QTimer(this);
    downTimer_->setSingleShot(true);
    QObject::connect(downTimer_, &QTimer::timeout, this, &CorvaneEngine::holdProxyOffIfStillDown);
    downTimer_->start(options_.timings.tunnelDownGraceMs);
}

void CorvaneEngine::holdProxyOffIfStillDown() {
    if (attempt_ == 0 || isConnected_ || keepProxyWhenDown_) return;
    assign(proxyHeldOff_, true, &CorvaneEngine::proxyHeldOffChanged);
    wantProxy(false);
    assign(statusNote_, QStringLiteral("Tunnel down: programs go direct until it is back"),
           &CorvaneEngine::statusNoteChanged);
}

}  // namespace corvane::app
