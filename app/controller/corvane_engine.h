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
#include <memory>
#include <optional>

#include "app/inflight/flight_telemetry.h"
#include "controller_options.h"
#include "engine_reports.h"
#include "perf_sample.h"
#include "pop_preset.h"
#include "service_api.h"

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

public:
    explicit CorvaneEngine(ControllerOptions options, QObject* parent = nullptr);
    ~CorvaneEngine() override;

    // Published state.
    bool isConnected() const { return isConnected_; }
    bool isConnecting() const { return isConnecting_; }
    bool isSystemProxyEnabled() const { return isSystemProxyEnabled_; }
    const PoolStats& stats() const { return stats_; }
    const QString& statusNote() const { return statusNote_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::optional<inflight::FlightTelemetry>& flightTelemetry() const { return flightTelemetry_; }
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

    // Persisted settings (written at once).
    void setSelectedPopId(const QString& id);
    void setCustomServer(const QString& server);
    void setAccessToken(const QString& token);
    void setCarrierCount(int count);
    void setAutoRouteWiFi(bool on);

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
    // A health check (forced or not) has published its results.
    void healthCheckFinished();
    // A sample was recorded or discarded.
    void sampleFinished();
    // The desktop proxy was found pointing at us with no engine running, and was restored.
    void proxyRestoredAfterCrash();

private:
    // Connect sequence, after the relay list.
    void connectWithRelays(bool userInitiated);
    void onEngineStarted(int32_t result);
    void startPollingStats();
    void refreshStats();
    void resetAfterStop();
    // System proxy.
    void setSystemWiFiProxy(bool enabled, const QStringList& bypassHosts);
    QStringList bypassHostsForProxy() const;
    // Health and telemetry.
    struct HealthCheck;
    void continueHealthCheck(std::shared_ptr<HealthCheck> check);
    void finishHealthCheck(std::shared_ptr<HealthCheck> check);
    // Sampling and network reactions.
    void startPerfMonitoring();
    void recordSample(ProbeResult direct, ProbeResult tunnel);
    void evaluateGroundAutoPause(std::optional<int> latestRawMs, bool captiveRedirect);
    void onPathUpdated(const QString& key, bool satisfied);
    void onWake();
    void afterReactionCheck(int firstDelayMs);
    void startPlatformObservers();
    void checkHealth(bool force, std::function<void()> then);
    void samplePerformance(std::function<void()> then);

    template <typename T>
    void assign(T& field, const T& value, void (CorvaneEngine::*changed)());

    ControllerOptions options_;
    QThreadPool engineThreads_;  // start, stop, reconnect: one at a time, in call order
    QThreadPool benchThreads_;   // the benchmark, which blocks for a long time
    QThreadPool proxyThread_;    // system proxy changes, one at a time, in call order
    ServiceApi service_;
    inflight::InflightDetector* detector_;

    bool isConnected_ = false;
    bool isConnecting_ = false;
    bool isSystemProxyEnabled_ = false;
    PoolStats stats_ = idleStats(6);
    QString statusNote_;
    std::optional<QString> errorMessage_;
    std::optional<inflight::FlightTelemetry> flightTelemetry_;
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
    int carrierCount_ = 6;
    bool autoRouteWiFi_ = true;

    QDateTime lastTelemetryFetch_;  // invalid: the distant past
    QString lastActiveServer_;
    QString lastNetworkKey_;
    std::optional<qint64> cachedAsn_;
    std::optional<QString> cachedOrg_;
    std::optional<double> cachedGroundLat_, cachedGroundLon_;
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
