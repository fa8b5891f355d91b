// Everything the controller is built with: service address, ports, timer intervals and the
// platform pieces. Defaults are the product's; tests shorten the intervals.
#pragma once
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "app/inflight/inflight_detector.h"
#include "engine_calls.h"

namespace corvane::app {

class SettingsStore;
class CredentialStore;
class SystemProxy;
class PathMonitor;
class WakeSource;

struct ControllerTimings {
    int pollMs = 1000;              // statistics poll
    int perfMs = 30000;             // response-time sampling
    int firstSampleMs = 2000;       // first sample after connecting
    int handoffLabelMs = 8000;      // "Switched to ..." stays this long
    int localRetryMs = 500;         // second portal round at a forced check
    int pathSampleMs = 1500;        // sample after a network change
    int wakeSampleMs = 2500;        // sample after a wake
    int secondSampleMs = 3000;      // the confirming sample
    int serviceTimeoutMs = 5000;    // /v1/health and /v1/pops: silence
    int serviceTotalMs = 15000;     // ... and whole request
    int tunnelDownGraceMs = 10000;  // tunnel unable to carry traffic this long: proxies off
    int wakeMergeMs = 1000;         // wakes reported within this span are one wake (the wake
                                    // source already merges its two signals of one wake)
    int tokenRetryMs = 20000;       // credential store that timed out: asked again this often
    int probeInactivityMs = 6500;   // response-time probe
    int probeTotalMs = 7000;
    qint64 staleRouteMs = 20000;    // telemetry refresh limit with a known route
    qint64 staleMs = 2000;          // ... and without
};

struct ControllerOptions {
    QString apiBase;                        // https://host, no trailing slash
    QList<QSslCertificate> apiCaCertificates;  // trusted for the service beside the system's
    quint16 socksPort = 1080;
    quint16 httpPort = 8080;
    ControllerTimings timings;
    inflight::DetectorSettings detector;
    QString appVersion;

    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<CredentialStore> credentials;
    std::shared_ptr<SystemProxy> systemProxy;
    // Created by the controller on its thread; null factories: no such observer.
    std::function<PathMonitor*(QObject* parent)> makePathMonitor;
    std::function<WakeSource*(QObject* parent)> makeWakeSource;
    EngineCalls engine = EngineCalls::linked();

    // The product's defaults, with CORVANE_API_BASE and CORVANE_API_CA_FILE applied.
    static ControllerOptions fromEnvironment();
    // The service host, the portal hosts and nothing else: what must never go through the tunnel.
    QStringList remoteBypassHosts() const;
};

}  // namespace corvane::app
