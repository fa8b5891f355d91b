// Asks every known airline portal at once for flight data and merges what answers.
#pragma once
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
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
    // Every portal host, for the proxy bypass list.
    QStringList hosts() const;
};

struct DetectorSettings {
    PortalEndpoints endpoints = PortalEndpoints::defaults();
    int requestTimeoutMs = 2500;   // inactivity limit per request
    int resourceTimeoutMs = 3000;  // whole transfer, per request
};

class Detection;

// Owns one direct HTTP client (never a proxy, no cookies kept) shared by all probes. Lives on, and
// must be used from, one thread with an event loop.
class InflightDetector : public QObject {
    Q_OBJECT
public:
    explicit InflightDetector(DetectorSettings settings = {}, QObject* parent = nullptr);
    ~InflightDetector() override;

    using Done = std::function<void(std::optional<FlightTelemetry>)>;

    // Runs the built-in probes and then `remoteProbes`, all at once. `done` is called exactly once on
    // this object's thread, unless `context` is destroyed first; it is never called from inside this
    // function. The returned object can cancel the detection (done is then called with what was
    // merged so far) and deletes itself after finishing.
    Detection* detectLocal(const QList<RemoteProbeSpec>& remoteProbes, QObject* context, Done done);

    const DetectorSettings& settings() const { return settings_; }
    QNetworkAccessManager* localSession();

private:
    DetectorSettings settings_;
    QNetworkAccessManager* session_ = nullptr;
};

// One running detection.
class Detection : public QObject {
    Q_OBJECT
public:
    // Aborts every outstanding request and finishes with the record merged so far.
    void cancel();
    bool isFinished() const;

signals:
    void finished();

private:
    friend class InflightDetector;
    struct State;
    explicit Detection(QObject* parent);
    ~Detection() override;
    std::unique_ptr<State> state_;
};

}  // namespace corvane::inflight
