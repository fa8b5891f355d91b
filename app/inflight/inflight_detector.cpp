#include "app/inflight/inflight_detector.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include "app/inflight/no_cookie_jar.h"
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <vector>

#include "app/inflight/portal_parsers.h"

namespace corvane::inflight {
namespace {

constexpr qint64 kMaxPortalBody = 256 * 1024;

bool complete(const FlightTelemetry& t) { return t.hasRoute() && t.currentCoord && t.providerName; }
bool worthGiving(const FlightTelemetry& t) { return t.hasRoute() || t.currentCoord || t.providerName; }

}  // namespace

PortalEndpoints PortalEndpoints::defaults() {
    PortalEndpoints e;
    e.panasonicFlightData = QStringLiteral("http://services.inflightpanasonic.aero/inflight/services/flightdata/v2/flightdata");
    e.unitedFlifo = QStringLiteral("https://www.unitedwifi.com/api/flight/portal/v1/flifo");
    e.unitedSessionData = QStringLiteral("https://www.unitedwifi.com/portal/r/getAllSessionData");
    e.gogoStatusTrayPrimary = QStringLiteral("https://airborne.gogoinflight.com/abp/ws/absServices/statusTray");
    e.gogoStatusTraySecondary = QStringLiteral("https://ab.gogoinflight.com/abp/ws/absServices/statusTray");
    e.viasatAmerican = QStringLiteral("https://www.aainflight.com/api/v1/connectivity/viasat/flight");
    e.viasatSouthwestHttp = QStringLiteral("http://getconnected.southwestwifi.com/current.json");
    e.viasatSouthwestHttps = QStringLiteral("https://getconnected.southwestwifi.com/current.json");
    e.viasatJetBlue = QStringLiteral("https://fly.jetblue.com/api/flight");
    return e;
}

QStringList PortalEndpoints::hosts() const {
    QStringList out;
    for (const QString* u : {&panasonicFlightData, &unitedFlifo, &unitedSessionData, &gogoStatusTrayPrimary,
                             &gogoStatusTraySecondary, &viasatAmerican, &viasatSouthwestHttp, &viasatSouthwestHttps,
                             &viasatJetBlue}) {
        const QString host = QUrl(*u).host().toLower();
        if (!host.isEmpty()) out << host;
    }
    out.removeDuplicates();
    return out;
}

struct Detection::State {
    QPointer<QObject> context;
    InflightDetector::Done done;
    FlightTelemetry accumulated;
    int pending = 0;
    bool finished = false;
    std::vector<QPointer<QNetworkReply>> replies;
};

Detection::Detection(QObject* parent) : QObject(parent), state_(std::make_unique<State>()) {}
Detection::~Detection() = default;

bool Detection::isFinished() const { return state_->finished; }

void Detection::cancel() {
    if (state_->finished) return;
    state_->finished = true;
    for (auto& r : state_->replies)
        if (r) r->abort();
    const std::optional<FlightTelemetry> result =
        worthGiving(state_->accumulated) ? std::optional(state_->accumulated) : std::nullopt;
    if (state_->context && state_->done) state_->done(result);
    emit finished();
    deleteLater();
}

InflightDetector::InflightDetector(DetectorSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {}

InflightDetector::~InflightDetector() = default;

QNetworkAccessManager* InflightDetector::localSession() {
    if (!session_) {
        session_ = new QNetworkAccessManager(this);
        session_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));  // never the proxy we set ourselves
        session_->setCookieJar(new NoCookieJar(session_));
        session_->setCache(nullptr);
    }
    return session_;
}

Detection* InflightDetector::detectLocal(const QList<RemoteProbeSpec>& remoteProbes, QObject* context, Done done) {
    auto* detection = new Detection(this);
    Detection::State& st = *detection->state_;
    st.context = context;
    st.done = std::move(done);
    QPointer<Detection> guard(detection);

    // One JSON object fetch; `then` gets nothing on any failure.
    const auto fetch = [this, guard](const QString& url, std::function<void(std::optional<QJsonObject>)> then) {
        const QUrl u(url, QUrl::StrictMode);
        if (!u.isValid() || u.host().isEmpty() || !guard) return then(std::nullopt);
        QNetworkRequest req(u);
        req.setTransferTimeout(settings_.requestTimeoutMs);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        QNetworkReply* reply = localSession()->get(req);
        guard->state_->replies.push_back(reply);
        QTimer::singleShot(settings_.resourceTimeoutMs, reply, &QNetworkReply::abort);
        auto body = std::make_shared<QByteArray>();
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body] {
            body->append(reply->read(kMaxPortalBody + 1 - body->size()));
            if (body->size() > kMaxPortalBody) reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, body, then] {
            reply->deleteLater();
            body->append(reply->read(kMaxPortalBody + 1 - body->size()));
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299 || body->size() > kMaxPortalBody)
                return then(std::nullopt);
            then(parseJsonObject(*body));
        });
    };

    // A child gives at most one record; the detection merges in order of completion.
    const auto childDone = [guard](std::optional<FlightTelemetry> record) {
        if (!guard || guard->state_->finished) return;
        Detection::State& s = *guard->state_;
        if (record) s.accumulated.merge(*record);
        --s.pending;
        if (s.pending == 0 || complete(s.accumulated)) guard->cancel();  // early stop aborts the rest
    };
    using Parser = std::optional<FlightTelemetry> (*)(const QJsonObject&);
    const auto single = [fetch, childDone](const QString& url, Parser parse) {
        fetch(url, [childDone, parse](std::optional<QJsonObject> o) { childDone(o ? parse(*o) : std::nullopt); });
    };

    const PortalEndpoints& e = settings_.endpoints;
    st.pending = 8 + int(remoteProbes.size());
    // Children start after this call returns, so `done` never runs inside it.
    QTimer::singleShot(0, detection, [=] {
        single(e.panasonicFlightData, parsePanasonic);
        fetch(e.unitedFlifo, [fetch, childDone, sessionUrl = e.unitedSessionData](std::optional<QJsonObject> o) {
            auto flight = o ? parseUnitedFlifo(*o) : std::nullopt;
            if (!flight) return childDone(std::nullopt);
            fetch(sessionUrl, [flight, childDone](std::optional<QJsonObject> session) mutable {
                if (session)
                    if (auto vendor = unitedVendor(*session)) {
                        flight->providerName = vendor->first;
                        flight->linkType = vendor->second;
                    }
                childDone(flight);
            });
        });
        single(e.gogoStatusTrayPrimary, parseStatusTray);
        single(e.gogoStatusTraySecondary, parseStatusTray);
        single(e.viasatAmerican, parseFlat);
        single(e.viasatSouthwestHttp, parseFlat);
        single(e.viasatSouthwestHttps, parseFlat);
        single(e.viasatJetBlue, parseFlat);
        for (const RemoteProbeSpec& spec : remoteProbes)
            fetch(spec.url, [spec, childDone](std::optional<QJsonObject> o) {
                childDone(o ? parseRemote(spec, *o) : std::nullopt);
            });
    });
    return detection;
}

}  // namespace corvane::inflight
