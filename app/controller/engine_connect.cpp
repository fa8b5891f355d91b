// Connect, disconnect, the statistics poll and the benchmark.
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "corvane_engine.h"
#include "labels.h"
#include "proxy_bypass.h"
#include "platform/system_proxy.h"

namespace corvane::app {

void CorvaneEngine::toggleConnection() {
    if (isConnected_ || isConnecting_)
        disconnect(false);
    else
        connect(true);
}

void CorvaneEngine::connect(bool userInitiated) {
    if (isConnecting_) return;
    assign(isConnecting_, true, &CorvaneEngine::isConnectingChanged);
    assign(errorMessage_, std::optional<QString>(), &CorvaneEngine::errorMessageChanged);
    assign(groundPauseNotice_, std::optional<QString>(), &CorvaneEngine::groundPauseNoticeChanged);
    fastGroundStreak_ = 0;
    const bool looksGround =
        !flightTelemetry_ || (!flightTelemetry_->linkType && !flightTelemetry_->isFlightDetected());
    allowGroundUntilNetworkChange_ = userInitiated && looksGround;

    QTimer::singleShot(0, this, [this, userInitiated] {
        if (selectedPopId_ == QLatin1String("custom")) return connectWithRelays(userInitiated);
        assign(statusNote_, QStringLiteral("Finding fastest relay\u2026"), &CorvaneEngine::statusNoteChanged);
        service_.fetchLivePops(this, [this, userInitiated](std::optional<QList<PopPreset>> pops) {
            if (pops && !pops->isEmpty()) assign(globalPops_, *pops, &CorvaneEngine::globalPopsChanged);
            connectWithRelays(userInitiated);
        });
    });
}

void CorvaneEngine::connectWithRelays(bool) {
    if (!isConnecting_) return;  // cancelled meanwhile
    const RelayChoice choice = chooseRelay(selectedPopId_, customServer_, globalPops_);
    if (choice.statusNote) assign(statusNote_, *choice.statusNote, &CorvaneEngine::statusNoteChanged);
    if (choice.relayText.isEmpty()) {
        assign(isConnecting_, false, &CorvaneEngine::isConnectingChanged);
        assign(statusNote_, QString(), &CorvaneEngine::statusNoteChanged);
        assign(errorMessage_, std::optional<QString>(QStringLiteral("Enter a server address in Settings")),
               &CorvaneEngine::errorMessageChanged);
        return;
    }
    const auto start = options_.engine.start;
    const QString relay = choice.relayText, token = accessToken_;
    const uint32_t carriers = uint32_t(std::max(1, carrierCount_));
    const quint16 socks = options_.socksPort, http = options_.httpPort;
    QtConcurrent::run(&engineThreads_, [=] { return start(relay, token, carriers, socks, http); })
        .then(this, [this](int32_t result) { onEngineStarted(result); });
}

void CorvaneEngine::onEngineStarted(int32_t result) {
    if (!isConnecting_) {
        // The user cancelled while the engine started.
        if (result == 0) (void)QtConcurrent::run(&engineThreads_, options_.engine.stop);
        return;
    }
    assign(isConnecting_, false, &CorvaneEngine::isConnectingChanged);
    if (result != 0) {
        assign(statusNote_, QString(), &CorvaneEngine::statusNoteChanged);
        assign(errorMessage_,
               std::optional<QString>(QStringLiteral("Could not start engine (error %1)").arg(result)),
               &CorvaneEngine::errorMessageChanged);
        return;
    }
    assign(isConnected_, true, &CorvaneEngine::isConnectedChanged);
    connectedAt_ = QDateTime::currentDateTimeUtc();
    assign(errorMessage_, std::optional<QString>(), &CorvaneEngine::errorMessageChanged);
    assign(statusNote_, QString(), &CorvaneEngine::statusNoteChanged);
    if (autoRouteWiFi_) setSystemWiFiProxy(true, bypassHostsForProxy());
    startPollingStats();
    startPerfMonitoring();
    refreshTelemetryIfStale();
}

void CorvaneEngine::resetAfterStop() {
    assign(isConnected_, false, &CorvaneEngine::isConnectedChanged);
    assign(stats_, idleStats(carrierCount_), &CorvaneEngine::statsChanged);
    assign(perfSamples_, QList<PerfSample>(), &CorvaneEngine::perfSamplesChanged);
    assign(recentHandoffLabel_, std::optional<QString>(), &CorvaneEngine::recentHandoffLabelChanged);
    assign(statusNote_, QString(), &CorvaneEngine::statusNoteChanged);
}

void CorvaneEngine::disconnect(bool preserveGroundNotice) {
    assign(isConnecting_, false, &CorvaneEngine::isConnectingChanged);
    delete pollTimer_;
    pollTimer_ = nullptr;
    delete perfTimer_;
    perfTimer_ = nullptr;
    (void)QtConcurrent::run(&engineThreads_, options_.engine.stop);
    if (isSystemProxyEnabled_) setSystemWiFiProxy(false, {});
    connectedAt_.reset();
    fastGroundStreak_ = 0;
    resetAfterStop();
    if (!preserveGroundNotice)
        assign(groundPauseNotice_, std::optional<QString>(), &CorvaneEngine::groundPauseNoticeChanged);
}

void CorvaneEngine::disconnectSync() {
    assign(isConnecting_, false, &CorvaneEngine::isConnectingChanged);
    delete pollTimer_;
    pollTimer_ = nullptr;
    delete perfTimer_;
    perfTimer_ = nullptr;
    options_.engine.stop();
    if ((isSystemProxyEnabled_ || isConnected_) && options_.systemProxy) {
        // Queued behind any change still running, so this one is the last left in place.
        auto proxy = options_.systemProxy;
        const quint16 socks = options_.socksPort, http = options_.httpPort;
        (void)QtConcurrent::run(&proxyThread_, [proxy, socks, http] { proxy->apply(false, socks, http, {}); });
        proxyThread_.waitForDone();
        assign(isSystemProxyEnabled_, false, &CorvaneEngine::isSystemProxyEnabledChanged);
    }
    resetAfterStop();
}

void CorvaneEngine::startPollingStats() {
    delete pollTimer_;
    pollTimer_ = new QTimer(this);
    QObject::connect(pollTimer_, &QTimer::timeout, this, &CorvaneEngine::refreshStats);
    pollTimer_->start(options_.timings.pollMs);
    refreshStats();
}

void CorvaneEngine::refreshStats() {
    const std::optional<QByteArray> text = options_.engine.statsJson();
    if (!text) return;
    const std::optional<PoolStats> decoded = decodePoolStats(*text);
    if (!decoded) return;
    assign(stats_, *decoded, &CorvaneEngine::statsChanged);
    const QString active = decoded->active_server;
    if (!active.isEmpty()) {
        if (!lastActiveServer_.isEmpty() && lastActiveServer_ != active && decoded->warm_carriers > 0) {
            const PopPreset* p = findPopByHost(globalPops_, active);
            const QString label = QStringLiteral("Switched to ") + (p ? p->region : QStringLiteral("new relay"));
            assign(recentHandoffLabel_, std::optional<QString>(label), &CorvaneEngine::recentHandoffLabelChanged);
            QTimer::singleShot(options_.timings.handoffLabelMs, this, [this, label] {
                if (recentHandoffLabel_ == label)
                    assign(recentHandoffLabel_, std::optional<QString>(), &CorvaneEngine::recentHandoffLabelChanged);
            });
        }
        lastActiveServer_ = active;
    }
    if (decoded->warm_carriers < 1) {
        if (isConnected_) assign(statusNote_, QStringLiteral("Switching relay\u2026"), &CorvaneEngine::statusNoteChanged);
    } else {
        assign(statusNote_, transportLabel(decoded->transport) + QStringLiteral(" \u00b7 ") + activePopLabel(),
               &CorvaneEngine::statusNoteChanged);
    }
}

void CorvaneEngine::runBenchmark() {
    if (isBenchmarking_) return;
    assign(isBenchmarking_, true, &CorvaneEngine::isBenchmarkingChanged);
    const auto bench = options_.engine.benchJson;
    const QString socks = QStringLiteral("127.0.0.1:%1").arg(options_.socksPort);
    QtConcurrent::run(&benchThreads_, [bench, socks]() -> std::optional<BenchReport> {
        const std::optional<QByteArray> text = bench(socks);
        return text ? decodeBenchReport(*text) : std::nullopt;
    }).then(this, [this](std::optional<BenchReport> report) {
        assign(benchReport_, report, &CorvaneEngine::benchReportChanged);
        assign(isBenchmarking_, false, &CorvaneEngine::isBenchmarkingChanged);
    });
}

}  // namespace corvane::app
