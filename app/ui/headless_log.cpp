/*
 * Turns the engine's change signals into timestamped text lines on standard error. The constructor
 * makes all the connections; a handler takes the current value from the engine when its signal
 * fires, and most drop the signal when there is nothing to tell, such as a cleared error. Tunnel
 * health is worked out again after sample and stats changes and compared with the last value
 * reported. All text leaves through line(), which cleans it, writes it and flushes.
 */
#include "headless_log.h"

#include <QDateTime>
#include <cstdio>

#include "app/controller/printable.h"

namespace corvane::app {
namespace {
// A missing time prints as "none", which keeps it apart from a measured 0 ms.
QString orNone(const std::optional<int>& ms) { return ms ? QString::number(*ms) + QStringLiteral(" ms") : QStringLiteral("none"); }
}  // namespace

HeadlessLog::HeadlessLog(CorvaneEngine* engine) : QObject(engine), engine_(engine) {
    auto* e = engine;
    QObject::connect(e, &CorvaneEngine::isConnectedChanged, this, [this, e] {
        line(e->isConnected() ? QStringLiteral("connected") : QStringLiteral("disconnected"));
    });
    QObject::connect(e, &CorvaneEngine::isConnectingChanged, this, [this, e] {
        if (e->isConnecting()) line(QStringLiteral("connecting"));
    });
    QObject::connect(e, &CorvaneEngine::statusNoteChanged, this, [this, e] {
        if (!e->statusNote().isEmpty()) line(QStringLiteral("status: ") + e->statusNote());
    });
    QObject::connect(e, &CorvaneEngine::errorMessageChanged, this, [this, e] {
        if (e->errorMessage()) line(QStringLiteral("error: ") + *e->errorMessage());
    });
    QObject::connect(e, &CorvaneEngine::recentHandoffLabelChanged, this, [this, e] {
        if (e->recentHandoffLabel()) line(QStringLiteral("relay: ") + *e->recentHandoffLabel());
    });
    QObject::connect(e, &CorvaneEngine::groundPauseNoticeChanged, this, [this, e] {
        if (e->groundPauseNotice()) line(QStringLiteral("paused: ") + *e->groundPauseNotice());
    });
    QObject::connect(e, &CorvaneEngine::isSystemProxyEnabledChanged, this, [this, e] {
        // The full state is read rather than the on/off flag, because "could not be set" and "off"
        // would look the same in the flag.
        const ProxyGuard::State s = e->systemProxyState();
        line(s == ProxyGuard::State::on       ? QStringLiteral("system proxy: on")
             : s == ProxyGuard::State::notSet ? QStringLiteral("system proxy: could not be set")
                                              : QStringLiteral("system proxy: off"));
    });
    QObject::connect(e, &CorvaneEngine::isReconnectingChanged, this, [this, e] {
        if (e->isReconnecting()) line(QStringLiteral("reconnecting"));
    });
    QObject::connect(e, &CorvaneEngine::serviceUnreachableChanged, this, [this, e] {
        if (e->isServiceUnreachable()) line(QStringLiteral("service unreachable; the tunnel still works"));
    });
    QObject::connect(e, &CorvaneEngine::flightTelemetryChanged, this, [this, e] {
        const auto& t = e->flightTelemetry();
        // Telemetry may be absent, and its detail may be absent too; both cases print "unknown".
        // The route is added only when hasRoute() holds, since both codes are then dereferenced
        // unchecked.
        const auto detail = t ? t->networkDetail() : std::nullopt;
        line(QStringLiteral("network: ") + (detail ? *detail : QStringLiteral("unknown")) +
             (t && t->hasRoute() ? QStringLiteral(", flight %1-%2").arg(*t->originIATA, *t->destinationIATA) : QString()));
    });
    QObject::connect(e, &CorvaneEngine::availableUpdateVersionChanged, this, [this, e] {
        if (e->availableUpdateVersion()) line(QStringLiteral("update available: ") + *e->availableUpdateVersion());
    });
    QObject::connect(e, &CorvaneEngine::perfSamplesChanged, this, [this, e] {
        if (!e->perfSamples().isEmpty()) {
            const PerfSample& s = e->perfSamples().back();
            // For example, a failed direct probe with a 140 ms tunnel prints "sample: direct none,
            // tunnel 140 ms".
            line(QStringLiteral("sample: direct %1, tunnel %2%3")
                     .arg(orNone(s.rawMs), orNone(s.corvaneMs),
                          s.captiveRedirect ? QStringLiteral(", captive portal") : QString()));
        }
        // Runs even when the sample list was just emptied, and after the sample line, so a health
        // change follows the sample that caused it.
        onHealthInputs();
    });
    QObject::connect(e, &CorvaneEngine::statsChanged, this, [this] { onHealthInputs(); });
    QObject::connect(e, &CorvaneEngine::proxyRestoredAfterCrash, this,
                     [this] { line(QStringLiteral("restored the desktop proxy left on by an earlier run")); });
}

// Stats and samples change far more often than health does, so repeats are dropped here. The
// remembered value starts as healthy: a run that begins healthy prints nothing until that changes.
void HeadlessLog::onHealthInputs() {
    const TunnelHealth h = engine_->tunnelHealth();
    if (h == lastHealth_) return;
    lastHealth_ = h;
    line(QStringLiteral("health: ") + QString::fromLatin1(tunnelHealthName(h)));
}

void HeadlessLog::line(const QString& text) {
    // The whole line is built first and written in one call with its explicit length. The time is
    // local, to the second.
    const QByteArray out = QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + " [corvane-app] " +
                           printable(text, 500).toUtf8() + '\n';  // one line, whatever the values held
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
}

}  // namespace corvane::app
