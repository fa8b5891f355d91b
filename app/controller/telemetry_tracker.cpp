/*
 * Runs a check as two parallel requests, the service's health answer and the portals' local
 * detection, and publishes the combined telemetry. Both callbacks share one Check, and whichever
 * side ends second calls finishCheck. Portal data is published early using network values cached
 * from the previous health answer. Everything runs through callbacks on the event loop, so the
 * flags need no locking.
 */
#include "telemetry_tracker.h"

#include <QTimer>

#include "app/inflight/network_class.h"
#include "labels.h"

namespace corvane::app {

// State of one check, kept alive by the callbacks that hold it. healthArrived is separate from
// health because a failed request also arrives, with no value; likewise localPublished means the
// portal step is over, even if it found nothing.
struct TelemetryTracker::Check {
    bool force = false;
    std::function<void()> then;
    std::optional<inflight::FlightTelemetry> local;
    bool localPublished = false;
    bool healthArrived = false;
    std::optional<ApiHealthResponse> health;
};

TelemetryTracker::TelemetryTracker(ServiceApi* service, inflight::InflightDetector* detector, QString appVersion,
                                   int localRetryMs, QObject* parent)
    : QObject(parent), service_(service), detector_(detector), appVersion_(std::move(appVersion)),
      localRetryMs_(localRetryMs) {}

void TelemetryTracker::publish(const std::optional<inflight::FlightTelemetry>& t) {
    // Equal telemetry is dropped, so listeners hear only real changes.
    if (telemetry_ == t) return;
    telemetry_ = t;
    emit telemetryChanged();
}

void TelemetryTracker::check(bool force, std::function<void()> then) {
    lastFetch_ = QDateTime::currentDateTimeUtc();
    auto check = std::make_shared<Check>();
    check->force = force;
    check->then = std::move(then);

    service_->fetchHealthInfo(this, [this, check](std::optional<ApiHealthResponse> health) {
        check->healthArrived = true;
        check->health = std::move(health);
        if (check->localPublished) finishCheck(check);
    });
    detector_->detectLocal({}, this, [this, check](std::optional<inflight::FlightTelemetry> local) {
        if (local || !check->force) {
            check->local = std::move(local);
            return continueCheck(check);
        }
        // A forced check that found no portal data waits and tries once more. localPublished stays
        // false meanwhile, so a health answer that arrives first is held until the second try
        // ends.
        QTimer::singleShot(localRetryMs_, this, [this, check] {
            detector_->detectLocal({}, this, [this, check](std::optional<inflight::FlightTelemetry> again) {
                check->local = std::move(again);
                continueCheck(check);
            });
        });
    });
}

void TelemetryTracker::continueCheck(std::shared_ptr<Check> check) {
    if (check->local) {
        // Portal data is shown at once, before the service answers.
        const auto combined = inflight::combine(check->local, cachedAsn_, cachedOrg_, cachedGroundLat_, cachedGroundLon_);
        if (combined) publish(combined);
    }
    check->localPublished = true;
    if (check->healthArrived) finishCheck(check);
}

void TelemetryTracker::finishCheck(std::shared_ptr<Check> check) {
    const auto done = [this, check] {
        emit finished();
        if (check->then) check->then();
    };
    // Without a health answer the telemetry and the cached network values stay as they are, but
    // the check still reports its end.
    if (!check->health) return done();
    const ApiHealthResponse& h = *check->health;
    if (h.version && isVersionNewer(*h.version, appVersion_)) emit updateAvailable(*h.version);
    // Must be worked out before the cache is overwritten below. Both ASNs have to be known: 14593
    // followed by 7155 is a change, a first answer is not.
    const bool networkChanged = cachedAsn_ && h.detected_asn && *cachedAsn_ != *h.detected_asn;
    cachedAsn_ = h.detected_asn;
    cachedOrg_ = h.detected_org;
    cachedGroundLat_ = h.detected_lat;
    cachedGroundLon_ = h.detected_lon;

    const auto finish = [this, check, networkChanged, done] {
        const ApiHealthResponse& h = *check->health;
        const auto combined = inflight::combine(check->local, h.detected_asn, h.detected_org, h.detected_lat, h.detected_lon);
        if (networkChanged) emit this->networkChanged();
        if (check->local) {
            publish(combined);
        } else if (!networkChanged && combined && combined->linkType && telemetry_) {
            // The service's word on the link adds to what the portals said, it does not replace it.
            inflight::FlightTelemetry merged = *telemetry_;
            // Fills only absent fields, so a stored route or provider survives and a missing link
            // type is added.
            merged.merge(*combined);
            publish(merged);
        } else {
            // Replaces the stored telemetry, and clears it when the combination is empty.
            publish(combined);
        }
        done();
    };
    // Extra probes run only when the portals gave nothing; finish is a lambda so that it can run
    // now or after them.
    if (!check->local && h.flight_probes && !h.flight_probes->isEmpty()) {
        detector_->detectLocal(*h.flight_probes, this, [check, finish](std::optional<inflight::FlightTelemetry> local) {
            check->local = std::move(local);
            finish();
        });
        return;
    }
    finish();
}

void TelemetryTracker::refreshIfStale(qint64 staleMs, qint64 staleRouteMs) {
    const qint64 limit = telemetry_ && telemetry_->hasRoute() ? staleRouteMs : staleMs;
    if (lastFetch_.isValid() && lastFetch_.msecsTo(QDateTime::currentDateTimeUtc()) <= limit) return;
    QTimer::singleShot(0, this, [this] { check(false); });
    // Stamped now, before the deferred check runs, so that a second call in the meantime sees a
    // recent fetch and does not queue another.
    lastFetch_ = QDateTime::currentDateTimeUtc();
}

}  // namespace corvane::app
