// Response-time sampling, ground auto-pause, and reactions to network changes and wake.
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "corvane_engine.h"
#include "ground_pause.h"
#include "platform/path_monitor.h"
#include "platform/wake_source.h"
#include "reach_probe.h"

namespace corvane::app {
namespace {
// Upper bound of perfSamples_; the oldest samples are dropped beyond it.
constexpr int kHistoryLength = 60;
}

void CorvaneEngine::startPlatformObservers() {
    // The zero delay defers this first check to the event loop, so it runs after this method has
    // returned.
    QTimer::singleShot(0, this, [this] { checkHealthAndTelemetry(true); });
    // Both factories are optional: without one, that observer is simply not created.
    if (options_.makeWakeSource) {
        WakeSource* wake = options_.makeWakeSource(this);
        QObject::connect(wake, &WakeSource::woke, this, &CorvaneEngine::onWake);
        wakeObserver_ = wake;
    }
    if (options_.makePathMonitor) {
        PathMonitor* monitor = options_.makePathMonitor(this);
        QObject::connect(monitor, &PathMonitor::pathUpdated, this, &CorvaneEngine::onPathUpdated);
        // Started only after the signal is connected, so an update sent during start() is not
        // lost.
        monitor->start();
        pathMonitor_ = monitor;
    }
}

// The first key only sets the baseline to compare with. A repeated key or an unsatisfied path is
// stored but starts no reaction.
void CorvaneEngine::onPathUpdated(const QString& key, bool satisfied) {
    if (lastNetworkKey_.isEmpty() || key == lastNetworkKey_ || !satisfied) {
        lastNetworkKey_ = key;
        return;
    }
    lastNetworkKey_ = key;
    // The user's permission to stay connected on the ground holds for one network only. The streak
    // is cleared too, so a fast finding on the old network cannot count towards a pause on the new
    // one.
    allowGroundUntilNetworkChange_ = false;
    fastGroundStreak_ = 0;
    telemetry_->check(true, [this] { afterReactionCheck(options_.timings.pathSampleMs); });
}

void CorvaneEngine::onWake() {
    // logind and the clock-jump check can both report one wake: the second is the same wake.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (lastWakeReconnect_.isValid() && lastWakeReconnect_.msecsTo(now) < options_.timings.wakeMergeMs) return;
    // Stored only for a wake that is acted on, so merged duplicates do not extend the window.
    lastWakeReconnect_ = now;
    allowGroundUntilNetworkChange_ = false;
    fastGroundStreak_ = 0;
    // The telemetry check answers later. Comparing the remembered attempt with the current one
    // keeps a session that was started in the meantime from being reconnected because of this
    // wake.
    const quint64 attempt = attempt_;
    telemetry_->check(true, [this, attempt] {
        if (!inSession() || attempt != attempt_) return;
        (void)QtConcurrent::run(&engineThreads_, options_.engine.forceReconnect);
        afterReactionCheck(options_.timings.wakeSampleMs);
    });
}

// One sample after firstDelayMs, and a confirming one when the first was the first fast finding.
void CorvaneEngine::afterReactionCheck(int firstDelayMs) {
    if (!inSession()) return;
    QTimer::singleShot(firstDelayMs, this, [this] {
        samplePerformance([this] {
            // A streak of 1 means one more fast finding would pause the tunnel. The extra sample
            // settles that soon instead of waiting for the next tick of perfTimer_.
            if (!inSession() || fastGroundStreak_ != 1) return;
            QTimer::singleShot(options_.timings.secondSampleMs, this, [this] { samplePerformance({}); });
        });
    });
}

void CorvaneEngine::startPerfMonitoring() {
    // Removes the timer of an earlier session, so a repeated call leaves one periodic timer
    // running and not two.
    delete perfTimer_;
    // Gives an early first sample, since the periodic timer fires only after a full perfMs.
    QTimer::singleShot(options_.timings.firstSampleMs, this, [this] { samplePerformance({}); });
    perfTimer_ = new QTimer(this);
    QObject::connect(perfTimer_, &QTimer::timeout, this, [this] {
        // The telemetry refresh is chained behind the sample, so it waits until the probes are
        // done.
        samplePerformance([this] { refreshTelemetryIfStale(); });
    });
    perfTimer_->start(options_.timings.perfMs);
}

void CorvaneEngine::samplePerformanceNow() { samplePerformance({}); }

void CorvaneEngine::setServiceReachable(bool reachable) {
    assign(serviceUnreachable_, !reachable, &CorvaneEngine::serviceUnreachableChanged);
}

// Runs one sample at a time: two HTTPS probes in sequence, then either recordSample() or a note
// that the service is away. The callback is called on every path, also when sampling is skipped,
// so work chained behind it still goes on.
void CorvaneEngine::samplePerformance(std::function<void()> then) {
    if (!inSession() || isSamplingPerf_) {
        if (then) then();
        return;
    }
    assign(isSamplingPerf_, true, &CorvaneEngine::isSamplingPerfChanged);
    // Tick 0 probes direct and then tunnel, tick 1 tunnel and then direct, and so on, so neither
    // path always has the advantage or cost of going first.
    const bool tunnelFirst = perfTickIndex_ % 2 == 1;
    ++perfTickIndex_;
    const auto& t = options_.timings;
    // Only tunnel gets a port here; direct stays empty, which stands for no proxy.
    const std::optional<quint16> direct, tunnel = options_.httpPort;
    // Two probes one after the other, alternating which goes first.
    const auto [first, second] = tunnelFirst ? std::pair{tunnel, direct} : std::pair{direct, tunnel};
    service_.probeHttpsMs(first, t.probeInactivityMs, t.probeTotalMs, this,
                          [this, second, tunnelFirst, then](ProbeResult a) {
        const auto& t = options_.timings;
        service_.probeHttpsMs(second, t.probeInactivityMs, t.probeTotalMs, this,
                              [this, a, tunnelFirst, then](ProbeResult b) {
            // Puts the results back under their paths: on an odd tick the first answer, a, belongs
            // to the tunnel and b to the direct probe.
            const ProbeResult direct = tunnelFirst ? b : a, tunnel = tunnelFirst ? a : b;
            // One answer or a captive redirect is enough to record the sample as it is. With no
            // active server there is no relay to ask, so the sample is recorded then as well.
            if (direct.ms || tunnel.ms || direct.captive || stats_.active_server.isEmpty()) {
                setServiceReachable(true);
                recordSample(direct, tunnel);
                if (then) then();
                return;
            }
            // Both probes go to the service: when neither answered, ask the network itself (the
            // relay, reached directly). If it answers, the Wi-Fi works and the service is away.
            probeReachMs(stats_.active_server, options_.timings.probeTotalMs, this, [this, direct, tunnel, then](std::optional<int> ms) {
                // No sample is recorded in this case, because an outage of the probed service
                // would otherwise enter the history as silence, which deriveTunnelHealth() reads
                // as a handoff or an offline cabin.
                if (ms && stats_.warm_carriers > 0) {
                    setServiceReachable(false);
                    // Must be cleared on each way out; while it is set, samplePerformance()
                    // returns without probing.
                    assign(isSamplingPerf_, false, &CorvaneEngine::isSamplingPerfChanged);
                    emit sampleFinished();
                } else {
                    recordSample(direct, tunnel);
                }
                if (then) then();
            });
        });
    });
}

void CorvaneEngine::recordSample(ProbeResult direct, ProbeResult tunnel) {
    // The session can end while the probes are running. Their results are then dropped, but the
    // flag is still cleared and the end of sampling is still announced.
    if (!inSession()) {
        assign(isSamplingPerf_, false, &CorvaneEngine::isSamplingPerfChanged);
        emit sampleFinished();
        return;
    }
    QList<PerfSample> samples = perfSamples_;
    samples.append({QUuid::createUuid(), QDateTime::currentDateTimeUtc(), direct.ms, tunnel.ms, direct.captive});
    while (samples.size() > kHistoryLength) samples.removeFirst();
    // Stored before the pause check below, which reads perfSamples_ and expects the newest sample
    // in it.
    assign(perfSamples_, samples, &CorvaneEngine::perfSamplesChanged);
    evaluateGroundAutoPause(direct.ms, direct.captive);
    assign(isSamplingPerf_, false, &CorvaneEngine::isSamplingPerfChanged);
    emit sampleFinished();
}

// Collects the controller's state into a plain input record, lets the free function decide, and
// applies the result. Telemetry may be absent, in which case the link type and flight flags are
// false and the organisation stays empty.
void CorvaneEngine::evaluateGroundAutoPause(std::optional<int> latestRawMs, bool captiveRedirect) {
    GroundPauseInput in;
    in.connected = inSession();
    in.customRelay = selectedPopId_ == QLatin1String("custom");
    in.telemetryHasLinkType = flightTelemetry() && flightTelemetry()->linkType;
    in.flightDetected = flightTelemetry() && flightTelemetry()->isFlightDetected();
    in.allowGroundUntilNetworkChange = allowGroundUntilNetworkChange_;
    in.connectedAt = connectedAt_;
    in.now = QDateTime::currentDateTimeUtc();
    in.latestRawMs = latestRawMs;
    in.captiveRedirect = captiveRedirect;
    in.fastGroundStreak = fastGroundStreak_;
    in.samples = perfSamples_;
    if (flightTelemetry() && flightTelemetry()->rawNetworkOrg) in.rawNetworkOrg = *flightTelemetry()->rawNetworkOrg;
    // The app:: prefix is needed: inside this method the bare name would find the member function
    // of the same name.
    const GroundPauseDecision d = app::evaluateGroundAutoPause(in);
    // Kept also when there is no pause, since this is how the count carries over to the next
    // sample.
    fastGroundStreak_ = d.fastGroundStreak;
    if (!d.pauseNotice) return;
    disconnect(true);
    assign(groundPauseNotice_, d.pauseNotice, &CorvaneEngine::groundPauseNoticeChanged);
}

}  // namespace corvane::app
