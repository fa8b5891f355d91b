// The application controller: connection state, statistics, flight telemetry, response-time
// history and notices for the views; the user's settings; the timers, the network-path monitor
// and the wake observer. Lives on the main thread; every property changes and notifies there.
#pragma once
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <optional>

#include "app/inflight/flight_telemetry.h"
#include "controller_options.h"
#include "engine_reports.h"
#include "perf_sample.h"
#include "pop_preset.h"
#include "proxy_guard.h"
#include "service_api.h"
#include "session/connection_error.h"
#include "telemetry_tracker.h"

class QTimer;

namespace corvane::app {

class CorvaneEngine : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY isConnectingChanged)
    Q_PROPERTY(bool isSystemProxyEnabled READ isSystemProxyEnabled NOTIFY isSystemProxyEnabledChanged)
    Q_PROPERTY(QString statusNote READ statusNote NOTIFY statusNoteChanged)
    Q_PROPERTY(bool isBenchmarking READ isBenchmarking NOTIFY isBenchmarkingChanged)
    Q_PROPERTY(bool isSamplingPerf READ isSamplingPerf NOTIFY isSamplingPerfChanged)
    Q_PROPERTY(QString selectedPopId READ selectedPopId WRITE setSelectedPopId NOTIFY selectedPopIdChanged)
    Q_PROPERTY(QString customServer READ customServer WRITE setCustomServer NOTIFY customServerChanged)
    Q_PROPERTY(int carrierCount READ carrierCount WRITE setCarrierCount NOTIFY carrierCountChanged)
    Q_PROPERTY(bool autoRouteWiFi READ autoRouteWiFi WRITE setAutoRouteWiFi NOTIFY autoRouteWiFiChanged)
    Q_PROPERTY(bool isReconnecting READ isReconnecting NOTIFY isReconnectingChanged)
    Q_PROPERTY(bool keepProxyWhenDown READ keepProxyWhenDown WRITE setKeepProxyWhenDown NOTIFY keepProxyWhenDownChanged)

public:
    explicit CorvaneEngine(ControllerOptions options, QObject* parent = nullptr);
    ~CorvaneEngine() override;

    // Published state.
    // Connected: traffic can flow (the engine said so). Connecting: an attempt runs and traffic
    // cannot flow yet, or no longer (reconnecting).
    bool isConnected() const { return isConnected_; }
    bool isConnecting() const { return isConnecting_; }
    bool isReconnecting() const { return isReconnecting_; }
    // The desktop's proxies point at ours and this was confirmed.
    bool isSystemProxyEnabled() const { return proxy_->state() == ProxyGuard::State::on; }
    ProxyGuard::State systemProxyState() const { return proxy_->state(); }
    // The proxies were turned off because the tunnel could not carry traffic for a while.
    bool isProxyHeldOff() const { return proxyHeldOff_; }
    ConnectionError connectionError() const { return connectionError_; }
    // The service's address stopped answering while the Wi-Fi and the tunnel work: samples
    // (which time the service) are paused rather than counted as failures.
    bool isServiceUnreachable() const { return serviceUnreachable_; }
    const QString& tier() const { return tier_; }
    const PoolStats& stats() const { return stats_; }
    const QString& statusNote() const { return statusNote_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::optional<inflight::FlightTelemetry>& flightTelemetry() const { return telemetry_->telemetry(); }
    bool isBenchmarking() const { return isBenchmarking_; }
    const std::optional<BenchReport>& benchReport() const { return benchReport_; }
    const QList<PopPreset>& globalPops() const { return globalPops_; }
    const std::optional<QString>& availableUpdateVersion() const { return availableUpdateVersion_; }
    const QList<PerfSample>& perfSamples() const { return perfSamples_; }
    bool isSamplingPerf() const { return isSamplingPerf_; }
    const std::optional<QString>& recentHandoffLabel() const { return recentHandoffLabel_; }
    const std::optional<QString>& groundPauseNotice() const { return groundPauseNotice_; }
    const QString& selectedPopId() const { return selectedPopId_; }
    const QString& customServer() const { return customServer_; }
    const QString& accessToken() const { return accessToken_; }  // never log or show it
    int carrierCount() const { return carrierCount_; }
    bool autoRouteWiFi() const { return autoRouteWiFi_; }
    // Kill switch: leave the proxies on while the tunnel is down (traffic then fails, never leaks).
    bool keepProxyWhenDown() const { return keepProxyWhenDown_; }

    // Persisted settings (written at once).
    void setSelectedPopId(const QString& id);
    void setCustomServer(const QString& server);
    void setAccessToken(const QString& token);
    void setCarrierCount(int count);
    void setAutoRouteWiFi(bool on);
    void setKeepProxyWhenDown(bool on);

    // Derived.
    QString activePopLabel() const;
    TunnelHealth tunnelHealth() const;
    static QString formatBytes(uint64_t bytes);
    const ControllerOptions& options() const { return options_; }

public slots:
    void toggleConnection();
    void connect(bool userInitiated);
    void disconnect(bool preserveGroundNotice);
    void disconnectSync();
    void runBenchmark();
    void restoreGroundWiFi();
    void checkHealthAndTelemetry(bool force);
    void refreshTelemetryIfStale();
    void samplePerformanceNow();
    // At start: the desktop proxy points at our ports but nothing of ours listens (a crash or a
    // power loss left it on): turn it off and say so once.
    void runCrashGuard();

signals:
    void isConnectedChanged();
    void isConnectingChanged();
    void isSystemProxyEnabledChanged();
    void statsChanged();
    void statusNoteChanged();
    void errorMessageChanged();
    void flightTelemetryChanged();
    void isBenchmarkingChanged();
    void benchReportChanged();
    void globalPopsChanged();
    void availableUpdateVersionChanged();
    void perfSamplesChanged();
    void isSamplingPerfChanged();
    void recentHandoffLabelChanged();
    void groundPauseNoticeChanged();
    void selectedPopIdChanged();
    void customServerChanged();
    void accessTokenChanged();
    void carrierCountChanged();
    void autoRouteWiFiChanged();
    void isReconnectingChanged();
    void keepProxyWhenDownChanged();
    void connectionErrorChanged();
    void tierChanged();
    void proxyHeldOffChanged();
    void serviceUnreachableChanged();
    // A health check (forced or not) has published its results.
    void healthCheckFinished();
    // A sample was recorded or discarded.
    void sampleFinished();
    // The desktop proxy was found pointing at us with no engine running, and was restored.
    void proxyRestoredAfterCrash();

private:
    // Connect sequence, after the relay list.
    void connectWithRelays(quint64 attempt);
    void onEngineStarted(quint64 attempt, int32_t result);
    // Engine events, on the main thread; run names the attempt whose engine sent it.
    void onEngineEvent(quint64 run, const QByteArray& json);
    void becomeReady(const QString& tier);
    void becomeUnready(const QString& note);
    void fail(ConnectionError error, const QString& message);
    void endSession();
    void stopEngine();
    void onProxyStateChanged();
    void holdProxyOffIfStillDown();
    // An attempt runs and has carried traffic (connected now, or reconnecting).
    bool inSession() const { return attempt_ != 0 && everReady_; }
    void setServiceReachable(bool reachable);
    // The credential store did not answer in time: ask again in the background a few times.
    void retryTokenRead(int attemptsLeft);
    // A list from the service: shown, used and kept for when the service cannot be reached.
    void takeServicePops(const QList<PopPreset>& pops);
    void startPollingStats();
    void refreshStats();
    void resetAfterStop();
    // System proxy.
    void setSystemWiFiProxy(bool enabled, const QStringList& bypassHosts);
    QStringList bypassHostsForProxy() const;
    void wantProxy(bool on);
    // The service saw another network: ground pauses and old samples no longer apply.
    void onNetworkChanged();
    // Sampling and network reactions.
    void startPerfMonitoring();
    void recordSample(ProbeResult direct, ProbeResult tunnel);
    void evaluateGroundAutoPause(std::optional<int> latestRawMs, bool captiveRedirect);
    void onPathUpdated(const QString& key, bool satisfied);
    void onWake();
    void afterReactionCheck(int firstDelayMs);
    void startPlatformObservers();
    void samplePerformance(std::function<void()> then);

    template <typename T>
    void assign(T& field, const T& value, void (CorvaneEngine::*changed)());

    ControllerOptions options_;
    QThreadPool engineThreads_;  // start, stop, reconnect: one at a time, in call order
    QThreadPool benchThreads_;   // the benchmark, which blocks for a long time
    ServiceApi service_;
    ProxyGuard* proxy_;
    inflight::InflightDetector* detector_;
    TelemetryTracker* telemetry_;

    bool isConnected_ = false;
    bool isConnecting_ = false;
    bool isReconnecting_ = false;
    bool proxyHeldOff_ = false;
    bool serviceUnreachable_ = false;
    bool keepProxyWhenDown_ = false;
    ConnectionError connectionError_ = ConnectionError::none;
    QString tier_;
    // The attempt the user asked for last (0: none); continuations of any other are dropped.
    quint64 attempt_ = 0;
    quint64 attemptCounter_ = 0;
    // Which attempt's engine runs now, kept by the engine thread; events are tagged with it.
    std::shared_ptr<std::atomic<quint64>> engineRun_ = std::make_shared<std::atomic<quint64>>(0);
    bool engineEvents_ = false;  // the engine reports events (else a start result of 0 is taken as ready)
    bool everReady_ = false;     // this attempt has carried traffic
    int listenFailedPort_ = 0;
    QTimer* downTimer_ = nullptr;  // the grace before the proxies are turned off
    QDateTime lastWakeReconnect_;
    bool proxyResetByUser_ = false;  // "Reset Wi-Fi proxy" holds until the next connect
    bool tokenPending_ = false;  // the store has not answered yet; a token set meanwhile wins
    QThreadPool credentialThread_;
    PoolStats stats_ = idleStats(kDefaultCarrierCount);
    QString statusNote_;
    std::optional<QString> errorMessage_;
    bool isBenchmarking_ = false;
    std::optional<BenchReport> benchReport_;
    QList<PopPreset> globalPops_ = builtinPops();
    std::optional<QString> availableUpdateVersion_;
    QList<PerfSample> perfSamples_;
    bool isSamplingPerf_ = false;
    std::optional<QString> recentHandoffLabel_;
    std::optional<QString> groundPauseNotice_;
    QString selectedPopId_ = QStringLiteral("auto");
    QString customServer_;
    QString accessToken_;
    int carrierCount_ = kDefaultCarrierCount;
    bool autoRouteWiFi_ = true;

    QString lastActiveServer_;
    QString lastNetworkKey_;
    bool allowGroundUntilNetworkChange_ = false;
    std::optional<QDateTime> connectedAt_;
    int fastGroundStreak_ = 0;
    QTimer* pollTimer_ = nullptr;
    QTimer* perfTimer_ = nullptr;
    int perfTickIndex_ = 0;
    QObject* pathMonitor_ = nullptr;
    QObject* wakeObserver_ = nullptr;
};

template <typename T>
void CorvaneEngine::assign(T& field, const T& value, void (CorvaneEngine::*changed)()) {
    if (field == value) return;
    field = value;
    emit(this->*changed)();
}

}  // namespace corvane::app
