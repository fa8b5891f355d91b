// Asks every known airline portal at once for flight data and merges what answers.
#pragma once
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/inflight/flight_telemetry.h"
#include "app/inflight/remote_probe_spec.h"

class QNetworkAccessManager;

namespace corvane::inflight {

// Full URLs of the built-in portal endpoints. Our defaults name the real portals; tests and private
// deployments point them anywhere (local HTTP servers).
struct PortalEndpoints {
    QString panasonicFlightData;
    QString unitedFlifo;
    QString unitedSessionData;
    QString gogoStatusTrayPrimary;
    QString gogoStatusTraySecondary;
    QString viasatAmerican;
    QString viasatSouthwestHttp;
    QString viasatSouthwestHttps;
    QString viasatJetBlue;

    static PortalEndpoints defaults();
    // The defaults, or every endpoint moved to the scheme, host and port of CORVANE_PORTAL_BASE
    // (e.g. "http://127.0.0.1:9000") when that is set: one local stand-in for all portals.
    static PortalEndpoints fromEnvironment();
    // Every portal host, for the proxy bypass list.
    QStringList hosts() const;
};

struct DetectorSettings {
    PortalEndpoints endpoints = PortalEndpoints::fromEnvironment();
    int requestTimeoutMs = 2500;   // inactivity limit per request
    int resourceTimeoutMs = 3000;  // whole transfer, per request
};

class Detection;

// Owns one direct HTTP client (never a proxy, no cookies or cache kept) shared by all probes. Lives
// on, and must be used from, one thread with an event loop.
class InflightDetector : public QObject {
    Q_OBJECT
public:
    explicit InflightDetector(DetectorSettings settings = {}, QObject* parent = nullptr);
    ~InflightDetector() override;

    using Done = std::function<void(std::optional<FlightTelemetry>)>;

    // Runs the built-in probes and then `remoteProbes`, all at once, and stops early once route,
    // position and provider are known. `done` is called exactly once on this object's thread, never
    // from inside this call, and not at all when `context` (if given) or the detector is destroyed
    // first. The returned object (owned by the detector, deleted after finishing) can cancel.
    Detection* detectLocal(const QList<RemoteProbeSpec>& remoteProbes, QObject* context, Done done);

    const DetectorSettings& settings() const { return settings_; }
    // Created on first use.
    QNetworkAccessManager* localSession();

private:
    DetectorSettings settings_;
    QNetworkAccessManager* session_ = nullptr;
};

// One running detection.
class Detection : public QObject {
    Q_OBJECT
public:
    ~Detection() override;
    // Aborts every outstanding request and finishes with the record merged so far.
    void cancel();
    bool isFinished() const { return finished_; }

signals:
    void finished();

private:
    friend class InflightDetector;
    using JsonDone = std::function<void(std::optional<QJsonObject>)>;
    using ProbeDone = std::function<void(std::optional<FlightTelemetry>)>;

    Detection(InflightDetector* detector, QObject* context, InflightDetector::Done done);
    void start(const QList<RemoteProbeSpec>& remoteProbes);
    // GET `url` and hand over its JSON object (nothing for any failure).
    void fetchJsonDict(const QString& url, JsonDone done);
    void probe(const QString& url, std::function<std::optional<FlightTelemetry>(const QJsonObject&)> parse);
    void probeUnited();
    void probeFinished(std::optional<FlightTelemetry> result);
    void abortOutstanding();
    void finish();

    InflightDetector* detector_;
    QPointer<QObject> context_;
    bool hasContext_;
    InflightDetector::Done done_;
    FlightTelemetry merged_;
    int running_ = 0;
    bool finished_ = false;
    QList<QPointer<QNetworkReply>> outstanding_;
};

}  // namespace corvane::inflight
