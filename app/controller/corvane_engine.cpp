// Construction, settings and the derived values.
#include "corvane_engine.h"

#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "labels.h"
#include "platform/credential_store.h"
#include "platform/settings_store.h"

namespace corvane::app {
namespace {

const QString kPopIdKey = QStringLiteral("cr_pop_id");
const QString kCustomServerKey = QStringLiteral("cr_custom_server");
const QString kCarriersKey = QStringLiteral("cr_carriers");
const QString kAutoWiFiKey = QStringLiteral("cr_auto_wifi");
const QString kKeepProxyKey = QStringLiteral("cr_keep_proxy_when_down");
// The last relay list the service gave, used while the service cannot be reached.
const QString kLastPopsKey = QStringLiteral("cr_last_pops");

}  // namespace

// Wires the parts together, then restores saved state, and starts the platform observers last,
// when the signals are connected and the settings loaded. The telemetry tracker gets pointers to
// service_ and detector_, so both have to be set up before it.
CorvaneEngine::CorvaneEngine(ControllerOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      service_(this, options_.apiBase, options_.apiCaCertificates, options_.timings.serviceTimeoutMs,
               options_.timings.serviceTotalMs),
      proxy_(new ProxyGuard(options_.systemProxy, options_.socksPort, options_.httpPort, this)),
      detector_(new inflight::InflightDetector(options_.detector, this)),
      telemetry_(new TelemetryTracker(&service_, detector_, options_.appVersion, options_.timings.localRetryMs, this)) {
    // A stop must never overtake the start that follows it (or the reverse).
    engineThreads_.setMaxThreadCount(1);
    // -1 keeps the idle thread from expiring, so engine calls stay on one and the same thread.
    engineThreads_.setExpiryTimeout(-1);
    benchThreads_.setMaxThreadCount(1);
    QObject::connect(proxy_, &ProxyGuard::stateChanged, this, &CorvaneEngine::onProxyStateChanged);
    QObject::connect(telemetry_, &TelemetryTracker::telemetryChanged, this, &CorvaneEngine::flightTelemetryChanged);
    QObject::connect(telemetry_, &TelemetryTracker::updateAvailable, this, [this](const QString& version) {
        assign(availableUpdateVersion_, std::optional<QString>(version), &CorvaneEngine::availableUpdateVersionChanged);
    });
    QObject::connect(telemetry_, &TelemetryTracker::networkChanged, this, &CorvaneEngine::onNetworkChanged);
    QObject::connect(telemetry_, &TelemetryTracker::finished, this, &CorvaneEngine::healthCheckFinished);
    QObject::connect(proxy_, &ProxyGuard::restoredAfterCrash, this, [this] {
        assign(statusNote_, QStringLiteral("Proxy settings restored after an unexpected exit"),
               &CorvaneEngine::statusNoteChanged);
        emit proxyRestoredAfterCrash();
    });
    if (options_.engine.setEventHandler) {
        // Called on an engine thread: the run is read there, the rest happens on ours.
        const auto run = engineRun_;
        // The run tag is read when the event arises and travels with it, so onEngineEvent learns
        // which run was current then, even if another has begun by the time the queued call is
        // handled.
        engineEvents_ = options_.engine.setEventHandler([this, run](const QByteArray& json) {
            QMetaObject::invokeMethod(
                this, [this, tag = run->load(), json] { onEngineEvent(tag, json); }, Qt::QueuedConnection);
        });
    }

    if (options_.credentials) {
        const CredentialRead r = options_.credentials->read();
        // Plain assignment, without a change signal: nothing can be connected to this object yet.
        if (r.status == CredentialRead::Status::found) accessToken_ = r.value;
        if (r.status == CredentialRead::Status::timedOut) {
            tokenPending_ = true;
            errorMessage_ = QStringLiteral("The keyring did not answer; the access token is not loaded yet. Retrying\u2026");
            // Five more tries, each a tokenRetryMs after the one before. With the default 20 s the
            // last begins about 100 s after the start, plus the time the reads themselves take.
            QTimer::singleShot(options_.timings.tokenRetryMs, this, [this] { retryTokenRead(5); });
        }
    }
    if (options_.settings) {
        bool ok = false;
        const int stored = options_.settings->value(kCarriersKey).toInt(&ok);
        // A missing or non-numeric value clears ok and gives the default of 6, as does a count
        // below the engine's minimum.
        carrierCount_ = ok && stored >= kMinCarrierCount ? stored : kDefaultCarrierCount;
        const QVariant wifi = options_.settings->value(kAutoWiFiKey);
        // Routing on Wi-Fi is on until it has been stored as off. The next setting is the other
        // way round, since an invalid QVariant converts to false.
        autoRouteWiFi_ = wifi.isValid() ? wifi.toBool() : true;
        keepProxyWhenDown_ = options_.settings->value(kKeepProxyKey).toBool();
        // The relay choice starts at "auto", but the address typed once stays offered.
        customServer_ = options_.settings->value(kCustomServerKey).toString();
        const auto lastPops = decodePopsResponse(options_.settings->value(kLastPopsKey).toByteArray());
        // A saved list that is empty or cannot be decoded is ignored.
        if (lastPops && !lastPops->isEmpty()) globalPops_ = *lastPops;
        options_.settings->setValue(kPopIdKey, selectedPopId_);
    }
    startPlatformObservers();
}

void CorvaneEngine::takeServicePops(const QList<PopPreset>& pops) {
    // An empty answer does not wipe the list in use, and an unchanged one causes neither a signal
    // nor a settings write.
    if (pops.isEmpty() || pops == globalPops_) return;
    assign(globalPops_, pops, &CorvaneEngine::globalPopsChanged);
    // Stored in the encoding that decodePopsResponse reads back in the constructor.
    if (options_.settings) options_.settings->setValue(kLastPopsKey, QString::fromUtf8(encodePopsResponse(pops)));
}

void CorvaneEngine::checkHealthAndTelemetry(bool force) { telemetry_->check(force); }

void CorvaneEngine::refreshTelemetryIfStale() {
    telemetry_->refreshIfStale(options_.timings.staleMs, options_.timings.staleRouteMs);
}

// Clears what was decided or counted on the previous network. Samples are kept while connected,
// because tunnelHealth is derived from them.
void CorvaneEngine::onNetworkChanged() {
    allowGroundUntilNetworkChange_ = false;
    fastGroundStreak_ = 0;
    if (!isConnected_) assign(perfSamples_, QList<PerfSample>(), &CorvaneEngine::perfSamplesChanged);
}

void CorvaneEngine::retryTokenRead(int attemptsLeft) {
    if (!tokenPending_) return;
    // The copied pointer keeps the store alive for as long as the read runs.
    auto store = options_.credentials;
    // The read may block, so it runs on credentialThread_. Passing this to then() brings the
    // result back to this object's thread, where the members can be changed without a lock.
    QtConcurrent::run(&credentialThread_, [store] { return store->read(); }).then(this, [this, attemptsLeft](CredentialRead r) {
        if (!tokenPending_) return;  // a token was set meanwhile
        // With attemptsLeft at 1 a timeout is not retried and falls through to the final message.
        if (r.status == CredentialRead::Status::timedOut && attemptsLeft > 1) {
            QTimer::singleShot(options_.timings.tokenRetryMs, this, [this, attemptsLeft] { retryTokenRead(attemptsLeft - 1); });
            return;
        }
        tokenPending_ = false;
        if (r.status == CredentialRead::Status::found) {
            assign(accessToken_, r.value, &CorvaneEngine::accessTokenChanged);
            // Skipped while a connection error is recorded, so that error stays in place.
            if (connectionError_ == ConnectionError::none) fail(ConnectionError::none, {});
        } else {
            assign(errorMessage_,
                   std::optional<QString>(QStringLiteral("The keyring did not answer: enter the access token in Settings")),
                   &CorvaneEngine::errorMessageChanged);
        }
    });
}

CorvaneEngine::~CorvaneEngine() {
    // The order matters: the token read ends first, then events are cut off, then the proxy guard
    // goes, then queued engine and bench work is waited for. proxy_ is deleted by hand because
    // QObject would delete its children only after this class's own members are gone.
    credentialThread_.waitForDone();
    // No event is delivered once this returns; queued ones die with this object.
    if (engineEvents_) options_.engine.setEventHandler(nullptr);
    // Background work finishes before the objects it uses go away.
    delete proxy_;
    engineThreads_.waitForDone();
    benchThreads_.waitForDone();
}

void CorvaneEngine::setSelectedPopId(const QString& id) {
    assign(selectedPopId_, id, &CorvaneEngine::selectedPopIdChanged);
    if (options_.settings) options_.settings->setValue(kPopIdKey, id);
}

void CorvaneEngine::setCustomServer(const QString& server) {
    assign(customServer_, server, &CorvaneEngine::customServerChanged);
    if (options_.settings) options_.settings->setValue(kCustomServerKey, server);
}

void CorvaneEngine::setAccessToken(const QString& token) {
    if (tokenPending_) {
        // Ends the retries: a read still under way sees the cleared flag and drops its result, so
        // it cannot overwrite the token just set.
        tokenPending_ = false;
        if (connectionError_ == ConnectionError::none) fail(ConnectionError::none, {});
    }
    // The new token is in use even if storing it fails; the failure only sets the error message.
    assign(accessToken_, token, &CorvaneEngine::accessTokenChanged);
    QString error;
    if (options_.credentials && !options_.credentials->write(token, &error))
        assign(errorMessage_, std::optional<QString>(QStringLiteral("Could not store the access token: ") + error),
               &CorvaneEngine::errorMessageChanged);
}

void CorvaneEngine::setCarrierCount(int count) {
    assign(carrierCount_, count, &CorvaneEngine::carrierCountChanged);
    if (options_.settings) options_.settings->setValue(kCarriersKey, count);
}

void CorvaneEngine::setAutoRouteWiFi(bool on) {
    assign(autoRouteWiFi_, on, &CorvaneEngine::autoRouteWiFiChanged);
    if (options_.settings) options_.settings->setValue(kAutoWiFiKey, on);
}

void CorvaneEngine::setKeepProxyWhenDown(bool on) {
    assign(keepProxyWhenDown_, on, &CorvaneEngine::keepProxyWhenDownChanged);
    if (options_.settings) options_.settings->setValue(kKeepProxyKey, on);
}

QString CorvaneEngine::activePopLabel() const {
    // The app:: prefix picks the free function; without it the member's own name would hide it.
    return app::activePopLabel(isConnected_, stats_.active_server, selectedPopId_, customServer_, globalPops_);
}

TunnelHealth CorvaneEngine::tunnelHealth() const {
    // Without telemetry the altitude stays empty rather than becoming 0, which would read as being
    // on the ground.
    const std::optional<qint64> altitude = flightTelemetry() ? flightTelemetry()->altitudeFt : std::nullopt;
    return deriveTunnelHealth(isConnected_, perfSamples_, altitude, stats_.warm_carriers);
}

QString CorvaneEngine::formatBytes(uint64_t bytes) { return app::formatBytes(bytes); }

}  // namespace corvane::app
