// What the app knows of the network and the flight: the service's health answer (the network's
// ASN, organisation and place, the newest app version, extra portal probes) combined with the
// airline portals' flight data. One check at a time is asked for by the controller; results are
// published here and the controller mirrors them in its properties.
#pragma once
#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/inflight/flight_telemetry.h"
#include "app/inflight/inflight_detector.h"
#include "service_api.h"

namespace corvane::app {

class TelemetryTracker : public QObject {
    Q_OBJECT
public:
    TelemetryTracker(ServiceApi* service, inflight::InflightDetector* detector, QString appVersion, int localRetryMs,
                     QObject* parent);

    const std::optional<inflight::FlightTelemetry>& telemetry() const { return telemetry_; }

    // Asks the service and the portals; `then` runs once everything is published. A forced check
    // gives the portals a second try (they are often slow right after a change).
    void check(bool force, std::function<void()> then = {});
    // A check, soon, when the last one is older than `staleMs` (`staleRouteMs` while a route is known).
    void refreshIfStale(qint64 staleMs, qint64 staleRouteMs);

signals:
    void telemetryChanged();
    // The service names a newer version than this app's.
    void updateAvailable(const QString& version);
    // The service sees another network (ASN) than at the last check; said before the new
    // telemetry is published.
    void networkChanged();
    // A check has published its results.
    void finished();

private:
    struct Check;
    void continueCheck(std::shared_ptr<Check> check);
    void finishCheck(std::shared_ptr<Check> check);
    void publish(const std::optional<inflight::FlightTelemetry>& t);

    ServiceApi* service_;
    inflight::InflightDetector* detector_;
    const QString appVersion_;
    const int localRetryMs_;
    std::optional<inflight::FlightTelemetry> telemetry_;
    QDateTime lastFetch_;  // invalid: the distant past
    std::optional<qint64> cachedAsn_;
    std::optional<QString> cachedOrg_;
    std::optional<double> cachedGroundLat_, cachedGroundLon_;
};

}  // namespace corvane::app
