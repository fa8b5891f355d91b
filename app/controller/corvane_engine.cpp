// Construction, settings and the derived values.
#include "corvane_engine.h"

#include <QTimer>

#include "labels.h"
#include "platform/credential_store.h"
#include "platform/settings_store.h"

namespace corvane::app {
namespace {

const QString kPopIdKey = QStringLiteral("cr_pop_id");
const QString kCustomServerKey = QStringLiteral("cr_custom_server");
const QString kCarriersKey = QStringLiteral("cr_carriers");
const QString kAutoWiFiKey = QStringLiteral("cr_auto_wifi");

}  // namespace

CorvaneEngine::CorvaneEngine(ControllerOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      service_(this, options_.apiBase, options_.apiCaCertificates, options_.timings.serviceTimeoutMs),
      detector_(new inflight::InflightDetector(options_.detector, this)) {
    // A stop must never overtake the start that follows it (or the reverse).
    engineThreads_.setMaxThreadCount(1);
    engineThreads_.setExpiryTimeout(-1);
    benchThreads_.setMaxThreadCount(1);
    proxyThread_.setMaxThreadCount(1);
    proxyThread_.setExpiryTimeout(-1);

    if (options_.credentials) {
        const CredentialRead r = options_.credentials->read();
        if (r.status == CredentialRead::Status::found) accessToken_ = r.value;
    }
    if (options_.settings) {
        bool ok = false;
        const int stored = options_.settings->value(kCarriersKey).toInt(&ok);
        carrierCount_ = ok && stored >= 1 ? stored : 6;
        const QVariant wifi = options_.settings->value(kAutoWiFiKey);
        autoRouteWiFi_ = wifi.isValid() ? wifi.toBool() : true;
        options_.settings->setValue(kPopIdKey, selectedPopId_);
    }
    startPlatformObservers();
}

CorvaneEngine::~CorvaneEngine() {
    // Background work finishes before the objects it uses go away.
    proxyThread_.waitForDone();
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

QString CorvaneEngine::activePopLabel() const {
    return app::activePopLabel(isConnected_, stats_.active_server, selectedPopId_, customServer_, globalPops_);
}

TunnelHealth CorvaneEngine::tunnelHealth() const {
    const std::optional<qint64> altitude = flightTelemetry_ ? flightTelemetry_->altitudeFt : std::nullopt;
    return deriveTunnelHealth(isConnected_, perfSamples_, altitude, stats_.warm_carriers);
}

QString CorvaneEngine::formatBytes(uint64_t bytes) { return app::formatBytes(bytes); }

}  // namespace corvane::app
