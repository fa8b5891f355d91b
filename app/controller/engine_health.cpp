// The service's view of the network combined with the airline portals' flight data.
#include <QTimer>

#include "app/inflight/network_class.h"
#include "corvane_engine.h"
#include "labels.h"

namespace corvane::app {

// State of one check, shared by the callbacks of its two parallel queries, so overlapping checks
// do not mix. localPublished means that local detection has ended, even if it found nothing.
struct CorvaneEngine::HealthCheck {
    bool force = false;
    QString appVersion;
    std::function<void()> then;
    std::optional<inflight::FlightTelemetry> local;
    bool localPublished = false;
    bool healthArrived = false;
    std::optional<ApiHealthResponse> health;
};

void CorvaneEngine::checkHealthAndTelemetry(bool force) { checkHealth(force, {}); }

// Asks the service and the portals at the same time; whichever ends second calls
// finishHealthCheck, so the order of the answers does not matter.
void CorvaneEngine::checkHealth(bool force, std::function<void()> then) {
    // Stamped at the start, so a slow or failed check also counts as recent for
    // refreshTelemetryIfStale.
    lastTelemetryFetch_ = QDateTime::currentDateTimeUtc();
    auto check = std::make_shared<HealthCheck>();
    check->force = force;
    check->appVersion = options_.appVersion;
    check->then = std::move(then);

    service_.fetchHealthInfo(this, [this, check](std::optional<ApiHealthResponse> health) {
        check->healthArrived = true;
        check->health = std::move(health);
        if (check->localPublished) finishHealthCheck(check);
    });
    detector_->detectLocal({}, this, [this, check](std::optional<inflight::FlightTelemetry> local) {
        // An unforced check accepts an empty result. A forced one tries once more and then takes
        // whatever comes; until then the service's answer waits in check.
        if (local || !check->force) {
            check->local = std::move(local);
            return continueHealthCheck(check);
        }
        // Forced: one more round shortly after, portals are often slow right after a change.
        QTimer::singleShot(options_.timings.localRetryMs, this, [this, check] {
            detector_->detectLocal({}, this, [this, check](std::optional<inflight::FlightTelemetry> again) {
                check->local = std::move(again);
                continueHealthCheck(check);
            });
        });
    });
}

void CorvaneEngine::continueHealthCheck(std::shared_ptr<HealthCheck> check) {
    if (check->local) {
        // Portal data is shown at once, before the service answers.
        const auto combined = inflight::combine(check->local, cachedAsn_, cachedOrg_, cachedGroundLat_, cachedGroundLon_);
        if (combined) assign(flightTelemetry_, combined, &CorvaneEngine::flightTelemetryChanged);
    }
    check->localPublished = true;
    if (check->healthArrived) finishHealthCheck(check);
}

void CorvaneEngine::finishHealthCheck(std::shared_ptr<HealthCheck> check) {
    // Also run when the service gave no answer, so whoever waits for the signal or for then is not
    // left hanging.
    const auto done = [this, check] {
        emit healthCheckFinished();
        if (check->then) check->then();
    };
    if (!check->health) return done();
    const ApiHealthResponse& h = *check->health;
    if (h.version && isVersionNewer(*h.version, check->appVersion))
        assign(availableUpdateVersion_, h.version, &CorvaneEngine::availableUpdateVersionChanged);
    // Must be worked out before the cache is overwritten below. Both numbers must be known: 100
    // then 200 is a change, while nothing cached then 200 is not.
    const bool networkChanged = cachedAsn_ && h.detected_asn && *cachedAsn_ != *h.detected_asn;
    cachedAsn_ = h.detected_asn;
    cachedOrg_ = h.detected_org;
    cachedGroundLat_ = h.detected_lat;
    cachedGroundLon_ = h.detected_lon;

    const auto publish = [this, check, networkChanged, done] {
        const ApiHealthResponse& h = *check->health;
        const auto combined = inflight::combine(check->local, h.detected_asn, h.detected_org, h.detected_lat, h.detected_lon);
        if (networkChanged) {
            allowGroundUntilNetworkChange_ = false;
            fastGroundStreak_ = 0;
        }
        // Portal data replaces what was shown. Without it, a link type from the service on an
        // unchanged network is merged into the existing telemetry. In the remaining cases the
        // result replaces it even when empty, so data from a left network does not linger.
        if (check->local) {
            assign(flightTelemetry_, combined, &CorvaneEngine::flightTelemetryChanged);
        } else if (!networkChanged && combined && combined->linkType) {
            if (!flightTelemetry_) {
                assign(flightTelemetry_, combined, &CorvaneEngine::flightTelemetryChanged);
            } else {
                // Merged in a copy because assign compares old with new; changing the field in
                // place would leave them equal and send no signal.
                inflight::FlightTelemetry merged = *flightTelemetry_;
                merged.merge(*combined);
                assign(flightTelemetry_, std::optional(merged), &CorvaneEngine::flightTelemetryChanged);
            }
        } else {
            assign(flightTelemetry_, combined, &CorvaneEngine::flightTelemetryChanged);
        }
        if (networkChanged && !isConnected_) assign(perfSamples_, QList<PerfSample>(), &CorvaneEngine::perfSamplesChanged);
        done();
    };
    // The service can name probes to try when the first detection found nothing. Publishing waits
    // for that second detection and goes ahead even if it is empty too.
    if (!check->local && h.flight_probes && !h.flight_probes->isEmpty()) {
        detector_->detectLocal(*h.flight_probes, this, [check, publish](std::optional<inflight::FlightTelemetry> local) {
            check->local = std::move(local);
            publish();
        });
        return;
    }
    publish();
}

void CorvaneEngine::refreshTelemetryIfStale() {
    const bool route = flightTelemetry_ && flightTelemetry_->hasRoute();
    const qint64 limit = route ? options_.timings.staleRouteMs : options_.timings.staleMs;
    // An age equal to the limit still counts as fresh; with no earlier fetch the check always
    // runs.
    if (lastTelemetryFetch_.isValid() && lastTelemetryFetch_.msecsTo(QDateTime::currentDateTimeUtc()) <= limit) return;
    QTimer::singleShot(0, this, [this] { checkHealthAndTelemetry(false); });
    // Stamped before the deferred check runs, so a second call in the same turn does not queue
    // another.
    lastTelemetryFetch_ = QDateTime::currentDateTimeUtc();
}

}  // namespace corvane::app
