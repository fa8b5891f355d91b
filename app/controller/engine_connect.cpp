// Connect, disconnect, the statistics poll and the benchmark. Every continuation carries the
// attempt that started it and does nothing once the user asked for something else.
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "corvane_engine.h"
#include "labels.h"

namespace corvane::app {

// Only attempt_ decides the direction, so a toggle while still connecting or reconnecting cancels
// the attempt rather than starting a second one.
void CorvaneEngine::toggleConnection() {
    if (attempt_ != 0)
        disconnect(false);
    else
        connect(true);
}

// Does nothing while an attempt runs. Otherwise it resets what the last attempt left behind, then
// goes on asynchronously through the relay list, connectWithRelays and onEngineStarted.
void CorvaneEngine::connect(bool userInitiated) {
    if (attempt_ != 0) return;
    // The counter only grows, so an id is not reused: if attempt 1 is cancelled and the user
    // connects again, attempt_ is 2 and late continuations of 1 see the mismatch and stop.
    const quint64 attempt = attempt_ = ++attemptCounter_;
    assign(isConnecting_, true, &CorvaneEngine::isConnectingChanged);
    fail(ConnectionError::none, {});
    assign(groundPauseNotice_, std::optional<QString>(), &CorvaneEngine::groundPauseNoticeChanged);
    fastGroundStreak_ = 0;
    everReady_ = false;
    proxyResetByUser_ = false;
    listenFailedPort_ = 0;
    const bool looksGround =
        !flightTelemetry() || (!flightTelemetry()->linkType && !flightTelemetry()->isFlightDetected());
    // Set only when the user asked for the connection and nothing points to a flight: no
    // telemetry, or neither a link type nor a detected flight. A network change found by the
    // health check clears it.
    allowGroundUntilNetworkChange_ = userInitiated && looksGround;

    // Deferred to the next turn of the event loop, so connect() returns first; a disconnect in
    // between is caught by the check inside.
    QTimer::singleShot(0, this, [this, attempt] {
        if (attempt != attempt_) return;
        if (selectedPopId_ == QLatin1String("custom")) return connectWithRelays(attempt);
        assign(statusNote_, QStringLiteral("Finding fastest relay\u2026"), &CorvaneEngine::statusNoteChanged);
        // A failed fetch is not fatal: globalPops_ keeps the list it had, at first the built-in
        // one. A fetched list is kept even if the attempt was cancelled meanwhile, as
        // connectWithRelays makes that check itself.
        service_.fetchLivePops(this, [this, attempt](std::optional<QList<PopPreset>> pops) {
            if (pops) takeServicePops(*pops);
            connectWithRelays(attempt);
        });
    });
}

// Checks relay and token before anything is queued for the engine. The early exits therefore only
// reset the attempt and its flags; there is no engine start or timer of this attempt to undo, so
// endSession is not needed.
void CorvaneEngine::connectWithRelays(quint64 attempt) {
    if (attempt != attempt_) return;  // cancelled meanwhile
    const RelayChoice choice = chooseRelay(selectedPopId_, customServer_, globalPops_);
    if (choice.statusNote) assign(statusNote_, *choice.statusNote, &CorvaneEngine::statusNoteChanged);
    if (choice.relayText.isEmpty()) {
        const bool custom = selectedPopId_ == QLatin1String("custom");
        // Without this reset the next connect() would return at once, taking the failed attempt
        // for a running one.
        attempt_ = 0;
        assign(isConnecting_, false, &CorvaneEngine::isConnectingChanged);
        assign(statusNote_, QString(), &CorvaneEngine::statusNoteChanged);
        fail(ConnectionError::noRelay, custom ? QStringLiteral("Enter a server address in Settings")
                                              : QStringLiteral("No relay to use: the relay list could not be "
                                                               "fetched. Enter a server address in Settings"));
        return;
    }
    if (accessToken_.trimmed().isEmpty()) {
        attempt_ = 0;
        assign(isConnecting_, false, &CorvaneEngine::isConnectingChanged);
        assign(statusNote_, QString(), &CorvaneEngine::statusNoteChanged);
        fail(ConnectionError::noToken, QStringLiteral("Enter your access token in Settings"));
        return;
    }
    // The worker gets copies, not members: settings may change on the main thread while the start
    // waits in the queue, and engineRun_ is shared so it outlives this object if need be.
    const auto start = options_.engine.start;
    const auto run = engineRun_;
    const QString relay = choice.relayText, token = accessToken_;
    // The lower bound is applied before the cast, so a negative count becomes the minimum instead
    // of wrapping to a huge unsigned number.
    const uint32_t carriers = uint32_t(std::max(kMinCarrierCount, carrierCount_));
    const quint16 socks = options_.socksPort, http = options_.httpPort;
    QtConcurrent::run(&engineThreads_, [=] {
        run->store(attempt);  // events from here on belong to this attempt
        return start(relay, token, carriers, socks, http);
    }).then(this, [this, attempt](int32_t result) { onEngineStarted(attempt, result); });
}

void CorvaneEngine::onEngineStarted(quint64 attempt, int32_t result) {
    // A cancelled attempt's engine is stopped by the stop its cancel queued behind this start.
    if (attempt != attempt_) return;
    // endSession leaves the error alone, so the reason is set after it. For -2 the message names
    // the single port if a listenFailed event came in before this result, and otherwise both
    // configured ports.
    if (result != 0) {
        endSession();
        if (result == -2 && listenFailedPort_ > 0)
            fail(ConnectionError::portInUse,
                 QStringLiteral("Port %1 is in use by another program").arg(listenFailedPort_));
        else if (result == -2)
            fail(ConnectionError::portInUse,
                 QStringLiteral("Ports %1 and %2 must be free for Corvane; another program uses one of them")
                     .arg(options_.socksPort)
                     .arg(options_.httpPort));
        else
            fail(ConnectionError::startFailed, QStringLiteral("Could not start engine (error %1)").arg(result));
        return;
    }
    // Polling starts before traffic can flow; until isConnected_ is set, refreshStats updates the
    // numbers but leaves the status note alone.
    startPollingStats();
    refreshTelemetryIfStale();
    // An engine without events: its start result is all there is to go on.
    if (!engineEvents_) becomeReady(QString());
}

// Records an error without ending the session, so callers can report trouble while the engine
// keeps trying. With none and an empty message it clears the error.
void CorvaneEngine::fail(ConnectionError error, const QString& message) {
    assign(connectionError_, error, &CorvaneEngine::connectionErrorChanged);
    assign(errorMessage_, message.isEmpty() ? std::optional<QString>() : std::optional<QString>(message),
           &CorvaneEngine::errorMessageChanged);
}

void CorvaneEngine::stopEngine() {
    const auto stop = options_.engine.stop;
    const auto run = engineRun_;
    (void)QtConcurrent::run(&engineThreads_, [stop, run] {
        // The run id is cleared only after stop returns, so events sent while stopping still carry
        // the old attempt, which onEngineEvent drops because attempt_ has moved on.
        stop();
        run->store(0);
    });
}

// Back to idle: engine stopped, proxies off, timers gone. The error stays for the user to read.
void CorvaneEngine::endSession() {
    // Cleared first, so events and continuations still on their way no longer match. The stop is
    // only queued here and may finish after this method returns.
    attempt_ = 0;
    stopEngine();
    wantProxy(false);
    delete pollTimer_;
    pollTimer_ = nullptr;
    delete perfTimer_;
    perfTimer_ = nullptr;
    delete downTimer_;
    // Null matters here: becomeUnready takes a non-null timer as a grace period already running
    // and would not start a new one.
    downTimer_ = nullptr;
    connectedAt_.reset();
    fastGroundStreak_ = 0;
    assign(isConnecting_, false, &CorvaneEngine::isConnectingChanged);
    assign(isReconnecting_, false, &CorvaneEngine::isReconnectingChanged);
    assign(proxyHeldOff_, false, &CorvaneEngine::proxyHeldOffChanged);
    assign(serviceUnreachable_, false, &CorvaneEngine::serviceUnreachableChanged);
    assign(tier_, QString(), &CorvaneEngine::tierChanged);
    resetAfterStop();
}

void CorvaneEngine::resetAfterStop() {
    assign(isConnected_, false, &CorvaneEngine::isConnectedChanged);
    assign(stats_, idleStats(carrierCount_), &CorvaneEngine::statsChanged);
    assign(perfSamples_, QList<PerfSample>(), &CorvaneEngine::perfSamplesChanged);
    assign(recentHandoffLabel_, std::optional<QString>(), &CorvaneEngine::recentHandoffLabelChanged);
    assign(statusNote_, QString(), &CorvaneEngine::statusNoteChanged);
}

void CorvaneEngine::disconnect(bool preserveGroundNotice) {
    endSession();
    // endSession keeps the error for failures; a disconnect asked for is no failure, so it is
    // cleared here.
    fail(ConnectionError::none, {});
    if (!preserveGroundNotice)
        assign(groundPauseNotice_, std::optional<QString>(), &CorvaneEngine::groundPauseNoticeChanged);
}

// The blocking counterpart of disconnect: the engine's stop has been called and has returned
// before this method does, instead of waiting in a queue.
void CorvaneEngine::disconnectSync() {
    attempt_ = 0;
    delete pollTimer_;
    pollTimer_ = nullptr;
    delete perfTimer_;
    perfTimer_ = nullptr;
    delete downTimer_;
    downTimer_ = nullptr;
    // Queued starts and stops must finish first; a start that ran after the direct stop below
    // would leave the engine running.
    engineThreads_.waitForDone();
    options_.engine.stop();
    engineRun_->store(0);
    proxy_->turnOffNow();
    assign(isConnecting_, false, &CorvaneEngine::isConnectingChanged);
    assign(isReconnecting_, false, &CorvaneEngine::isReconnectingChanged);
    resetAfterStop();
}

void CorvaneEngine::startPollingStats() {
    delete pollTimer_;
    pollTimer_ = new QTimer(this);
    QObject::connect(pollTimer_, &QTimer::timeout, this, &CorvaneEngine::refreshStats);
    pollTimer_->start(options_.timings.pollMs);
    // Read once now, so the views need not wait a full poll interval.
    refreshStats();
}

// Missing or undecodable statistics keep the last published ones.
void CorvaneEngine::refreshStats() {
    const std::optional<QByteArray> text = options_.engine.statsJson();
    if (!text) return;
    const std::optional<PoolStats> decoded = decodePoolStats(*text);
    if (!decoded) return;
    assign(stats_, *decoded, &CorvaneEngine::statsChanged);
    const QString active = decoded->active_server;
    if (!active.isEmpty()) {
        // A switch needs a known earlier server and a warm carrier. From none to A only records A;
        // from A to B with 2 warm carriers shows the label; with 0 it shows nothing, and B is
        // still recorded, so no label follows later.
        if (!lastActiveServer_.isEmpty() && lastActiveServer_ != active && decoded->warm_carriers > 0) {
            const PopPreset* p = findPopByHost(globalPops_, active);
            const QString label = QStringLiteral("Switched to ") + (p ? p->region : QStringLiteral("new relay"));
            assign(recentHandoffLabel_, std::optional<QString>(label), &CorvaneEngine::recentHandoffLabelChanged);
            QTimer::singleShot(options_.timings.handoffLabelMs, this, [this, label] {
                // A later switch may have put up another label, which this older timer must not
                // remove.
                if (recentHandoffLabel_ == label)
                    assign(recentHandoffLabel_, std::optional<QString>(), &CorvaneEngine::recentHandoffLabelChanged);
            });
        }
        lastActiveServer_ = active;
    }
    // The notes of the connecting and reconnecting states are the events' to write.
    if (!isConnected_) return;
    if (decoded->warm_carriers < 1)
        assign(statusNote_, QStringLiteral("Switching relay\u2026"), &CorvaneEngine::statusNoteChanged);
    else
        assign(statusNote_, transportLabel(decoded->transport) + QStringLiteral(" \u00b7 ") + activePopLabel(),
               &CorvaneEngine::statusNoteChanged);
}

void CorvaneEngine::runBenchmark() {
    if (isBenchmarking_) return;
    assign(isBenchmarking_, true, &CorvaneEngine::isBenchmarkingChanged);
    const auto bench = options_.engine.benchJson;
    const QString socks = QStringLiteral("127.0.0.1:%1").arg(options_.socksPort);
    // Runs in its own pool: the benchmark blocks for long, and in the engine's pool it would hold
    // up a stop or a start.
    QtConcurrent::run(&benchThreads_, [bench, socks]() -> std::optional<BenchReport> {
        const std::optional<QByteArray> text = bench(socks);
        return text ? decodeBenchReport(*text) : std::nullopt;
    }).then(this, [this](std::optional<BenchReport> report) {
        // The report is published before the flag drops, so a view reacting to the end of the run
        // finds the new result. A failed run publishes an empty report in place of the previous
        // one.
        assign(benchReport_, report, &CorvaneEngine::benchReportChanged);
        assign(isBenchmarking_, false, &CorvaneEngine::isBenchmarkingChanged);
    });
}

}  // namespace corvane::app
