// The service's two requests (/v1/health, /v1/pops) and the response-time probe.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "app/inflight/remote_probe_spec.h"
#include "http_fetch.h"
#include "pop_preset.h"

namespace corvane::app {

struct ApiHealthResponse {
    std::optional<QString> version;
    std::optional<qint64> detected_asn;
    std::optional<QString> detected_org;
    std::optional<double> detected_lat;
    std::optional<double> detected_lon;
    std::optional<QList<inflight::RemoteProbeSpec>> flight_probes;
};

// Every key optional (missing or null: none); a present key of the wrong type rejects the body.
std::optional<ApiHealthResponse> decodeHealthResponse(const QByteArray& body);

// Elapsed milliseconds of one probe (none: failed or intercepted) and whether a captive portal
// answered it.
struct ProbeResult {
    std::optional<int> ms;
    bool captive = false;
    bool operator==(const ProbeResult&) const = default;
};

// What one probe's answer means; serviceHost is the host of the service address.
ProbeResult interpretProbe(const HttpResult& r, const QString& serviceHost);

// The host inside a service base address, in lower case.
QString serviceHostOf(const QString& apiBase);

// Requests to the service, on one direct manager. Callbacks run on the manager's thread.
class ServiceApi {
public:
    // requestTimeoutMs: silence that ends a request; requestTotalMs: its whole life (a slow
    // satellite link can trickle a relay list for longer than one silence).
    ServiceApi(QObject* owner, QString apiBase, QList<QSslCertificate> extraCa, int requestTimeoutMs = 5000,
               int requestTotalMs = 15000);

    void fetchHealthInfo(QObject* context, std::function<void(std::optional<ApiHealthResponse>)> done);
    void fetchLivePops(QObject* context, std::function<void(std::optional<QList<PopPreset>>)> done);
    // A fresh manager per probe (a new connection each time); proxyHttpPort: through the
    // engine's HTTP proxy.
    void probeHttpsMs(std::optional<quint16> proxyHttpPort, int inactivityMs, int totalMs, QObject* context,
                      std::function<void(ProbeResult)> done);

    const QString& apiBase() const { return apiBase_; }
    QNetworkAccessManager* directSession() const { return direct_; }

private:
    QObject* owner_;
    QString apiBase_;
    QList<QSslCertificate> extraCa_;
    int timeoutMs_, totalMs_;
    QNetworkAccessManager* direct_;
};

}  // namespace corvane::app
