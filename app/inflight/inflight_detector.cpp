#include "app/inflight/inflight_detector.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "app/inflight/anonymous_request.h"
#include "app/inflight/no_cookie_jar.h"
#include "app/inflight/portal_parsers.h"

namespace corvane::inflight {
namespace {

// A portal's status answer is a few kilobytes; anything past this is not one.
constexpr qint64 kMaxBodyBytes = 1 << 20;

// Route, position and a provider (even an empty one): nothing more to learn.
bool complete(const FlightTelemetry& t) { return t.hasRoute() && t.currentCoord && t.providerName; }

bool worthGiving(const FlightTelemetry& t) { return t.hasRoute() || t.currentCoord || t.providerName; }

}  // namespace

InflightDetector::InflightDetector(DetectorSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {}

InflightDetector::~InflightDetector() = default;

QNetworkAccessManager* InflightDetector::localSession() {
    if (!session_) {
        session_ = new QNetworkAccessManager(this);
        // Explicitly direct: never the environment's or the system's proxy, which may be our own.
        session_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        session_->setCookieJar(new NoCookieJar(session_));
        session_->setTransferTimeout(settings_.requestTimeoutMs);
    }
    return session_;
}

Detection* InflightDetector::detectLocal(const QList<RemoteProbeSpec>& remoteProbes, QObject* context, Done done) {
    auto* d = new Detection(this, context, std::move(done));
    // Started from the event loop so that `done` can never run inside this call.
    QTimer::singleShot(0, d, [d, remoteProbes] { d->start(remoteProbes); });
    return d;
}

Detection::Detection(InflightDetector* detector, QObject* context, InflightDetector::Done done)
    : QObject(detector), detector_(detector), context_(context), hasContext_(context != nullptr),
      done_(std::move(done)) {}

Detection::~Detection() {
    finished_ = true;
    abortOutstanding();
}

void Detection::start(const QList<RemoteProbeSpec>& remoteProbes) {
    if (finished_) return;
    const PortalEndpoints& e = detector_->settings().endpoints;
    // Counted before any probe can end, so that an early answer cannot look like the last one.
    running_ = 8 + static_cast<int>(remoteProbes.size());
    probe(e.panasonicFlightData, parsePanasonic);
    probeUnited();
    probe(e.gogoStatusTrayPrimary, parseStatusTray);
    probe(e.gogoStatusTraySecondary, parseStatusTray);
    probe(e.viasatAmerican, parseFlat);
    probe(e.viasatSouthwestHttp, parseFlat);
    probe(e.viasatSouthwestHttps, parseFlat);
    probe(e.viasatJetBlue, parseFlat);
    for (const RemoteProbeSpec& spec : remoteProbes) {
        probe(spec.url, [spec](const QJsonObject& o) { return parseRemote(spec, o); });
    }
}

void Detection::probe(const QString& url, std::function<std::optional<FlightTelemetry>(const QJsonObject&)> parse) {
    fetchJsonDict(url, [this, parse = std::move(parse)](std::optional<QJsonObject> obj) {
        probeFinished(obj ? parse(*obj) : std::nullopt);
    });
}

void Detection::probeUnited() {
    const PortalEndpoints& e = detector_->settings().endpoints;
    fetchJsonDict(e.unitedFlifo, [this, sessionUrl = e.unitedSessionData](std::optional<QJsonObject> flifo) {
        auto t = flifo ? parseUnitedFlifo(*flifo) : std::nullopt;
        // Without a route the answer is nothing whatever the vendor; skip the second request.
        if (!t || finished_) return probeFinished(std::nullopt);
        fetchJsonDict(sessionUrl, [this, t](std::optional<QJsonObject> session) mutable {
            if (auto vendor = session ? unitedVendor(*session) : std::nullopt) {
                t->providerName = vendor->first;
                t->linkType = vendor->second;
            }
            probeFinished(t);
        });
    });
}

void Detection::fetchJsonDict(const QString& url, JsonDone done) {
    const QUrl u(url);
    if (url.isEmpty() || !u.isValid() || (u.scheme() != "http" && u.scheme() != "https")) {
        QTimer::singleShot(0, this, [done = std::move(done)] { done(std::nullopt); });
        return;
    }
    const DetectorSettings& s = detector_->settings();
    QNetworkReply* reply = detector_->localSession()->get(inflight::anonymousRequest(u, s.requestTimeoutMs));
    outstanding_.append(reply);

    // The transfer time-out above only measures silence; this bounds the whole request.
    QTimer::singleShot(s.resourceTimeoutMs, reply, &QNetworkReply::abort);
    auto body = std::make_shared<QByteArray>();
    connect(reply, &QNetworkReply::readyRead, this, [reply, body] {
        body->append(reply->readAll());
        if (body->size() > kMaxBodyBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, done = std::move(done)] {
        outstanding_.removeAll(reply);
        reply->deleteLater();
        if (finished_) return;
        body->append(reply->readAll());
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299 &&
                        body->size() <= kMaxBodyBytes;
        done(ok ? parseJsonObject(*body) : std::nullopt);
    });
}

void Detection::probeFinished(std::optional<FlightTelemetry> result) {
    if (finished_) return;
    --running_;
    if (result) merged_.merge(*result);
    if (complete(merged_) || running_ <= 0) finish();
}

void Detection::abortOutstanding() {
    const auto replies = std::exchange(outstanding_, {});
    for (const QPointer<QNetworkReply>& r : replies) {
        if (!r) continue;
        r->disconnect(this);
        r->abort();
        r->deleteLater();
    }
}

void Detection::cancel() {
    if (!finished_) finish();
}

void Detection::finish() {
    finished_ = true;
    abortOutstanding();
    std::optional<FlightTelemetry> result;
    if (worthGiving(merged_)) result = merged_;
    // `done` may delete this object (through its detector); touch nothing after it then.
    QPointer<Detection> self(this);
    if (auto done = std::exchange(done_, nullptr); done && (!hasContext_ || context_)) done(std::move(result));
    if (!self) return;
    emit finished();
    deleteLater();
}

}  // namespace corvane::inflight
