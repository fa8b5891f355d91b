/*
 * Fetches the service's health information and relay list as decoded values, and measures how long
 * a health request takes. Both fetches share one network manager and pass through getDecoded,
 * which turns every failure into an empty optional. The probe creates a manager of its own,
 * because it may have to go through the local HTTP proxy, and leaves the verdict to
 * interpretProbe, which separates an answer from something other than the service, such as a
 * sign-in page, from a plain failure. Results arrive through callbacks.
 */
#include "service_api.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QRegularExpression>
#include <cmath>

#include "app/inflight/value_parsers.h"
#include "printable.h"

namespace corvane::app {
namespace {

// A present, non-null value of the wrong type makes `ok` false.
template <typename T, typename Read>
void readOptional(const QJsonObject& o, const char* key, std::optional<T>& out, bool& ok, Read read) {
    // A missing or null key leaves the field empty and ok untouched. ok is only ever cleared here,
    // so one bad field is still known after later good ones have been read.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return;
    if (!read(v, out)) ok = false;
}

}  // namespace

// Works in two stages: a field of the wrong JSON type rejects the whole body, while a field of the
// right type with unacceptable content is only cleared or cleaned at the end.
std::optional<ApiHealthResponse> decodeHealthResponse(const QByteArray& body) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    ApiHealthResponse r;
    bool ok = true;
    const auto text = [](const QJsonValue& v, std::optional<QString>& out) {
        if (!v.isString()) return false;
        out = v.toString();
        return true;
    };
    const auto number = [](const QJsonValue& v, std::optional<double>& out) {
        if (!v.isDouble()) return false;
        out = v.toDouble();
        return true;
    };
    readOptional(o, "version", r.version, ok, text);
    readOptional(o, "detected_org", r.detected_org, ok, text);
    readOptional(o, "detected_lat", r.detected_lat, ok, number);
    readOptional(o, "detected_lon", r.detected_lon, ok, number);
    readOptional(o, "detected_asn", r.detected_asn, ok, [](const QJsonValue& v, std::optional<qint64>& out) {
        const double d = v.toDouble(NAN);
        // JSON numbers arrive as doubles. The floor test refuses fractions such as 12.5, and the
        // bound stays below 2^53 (about 9.007e15), up to which a double holds every whole number
        // exactly, so the cast loses nothing.
        if (!v.isDouble() || d != std::floor(d) || std::fabs(d) > 9.0e15) return false;
        out = qint64(d);
        return true;
    });
    readOptional(o, "flight_probes", r.flight_probes, ok,
                 [](const QJsonValue& v, std::optional<QList<inflight::RemoteProbeSpec>>& out) {
                     out = inflight::parseRemoteProbeSpecList(v);
                     return out.has_value();
                 });
    if (!ok) return std::nullopt;
    // What is shown or logged: a version is a version (no line breaks or escape codes), a
    // position is finite and on the globe, a name is printable.
    static const QRegularExpression versionShape(QStringLiteral("^[0-9A-Za-z.+-]{1,32}$"));
    if (r.version && !versionShape.match(*r.version).hasMatch()) r.version.reset();
    if (r.detected_org) r.detected_org = printable(*r.detected_org, 120);
    // The comma puts both resets under the if: half a position is of no use, so latitude and
    // longitude go together.
    if (!inflight::checkedCoord(r.detected_lat, r.detected_lon)) r.detected_lat.reset(), r.detected_lon.reset();
    return r;
}

// Lower case, because interpretProbe compares it for equality with the lowered host of the final
// address.
QString serviceHostOf(const QString& apiBase) { return QUrl(apiBase).host().toLower(); }

ProbeResult interpretProbe(const HttpResult& r, const QString& serviceHost) {
    if (!r.transportOk) return {std::nullopt, false};
    const QString finalHost = r.finalUrl.host().toLower();
    // Tested before the status, because a redirect to a sign-in page on another host can well end
    // in a 200 and would otherwise be timed as a success.
    if (!finalHost.isEmpty() && finalHost != serviceHost) return {std::nullopt, true};
    // 511 is the HTTP status for a network that wants a sign-in first, and 403 is treated alike.
    // Another status, such as 500, counts as a plain failure.
    if (r.status == 403 || r.status == 511) return {std::nullopt, true};
    if (r.status != 200) return {std::nullopt, false};
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The health answer is a JSON object, so its opening brace is expected within the first 32
    // bytes; a 200 with readable text and no brace there came from something else.
    const QString head = utf8.decode(r.body.left(32));
    // A cut through a multi-byte character fails to decode and counts as JSON.
    if (!utf8.hasError() && !head.contains('{')) return {std::nullopt, true};
    return {int(r.elapsedMs), false};
}

ServiceApi::ServiceApi(QObject* owner, QString apiBase, QList<QSslCertificate> extraCa, int requestTimeoutMs,
                       int requestTotalMs)
    : owner_(owner),
      apiBase_(std::move(apiBase)),
      extraCa_(std::move(extraCa)),
      timeoutMs_(requestTimeoutMs),
      totalMs_(requestTotalMs),
      direct_(makeNetworkManager(owner)) {}

// GET apiBase+path on the direct session; none for a bad address, a transport error, a status
// other than 200 or a body that does not decode.
template <typename T>
static void getDecoded(QNetworkAccessManager* nam, const QString& apiBase, const char* path, const FetchOptions& options,
                       QObject* context, std::optional<T> (*decode)(const QByteArray&),
                       std::function<void(std::optional<T>)> done) {
    // The path is appended as plain text, so apiBase should not end in a slash: that would give
    // "//v1/health". Strict parsing refuses a malformed address instead of repairing it.
    const QUrl url(apiBase + QLatin1String(path), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        // Queued, so that even this early failure reaches done later and on context's thread, not
        // inside the caller's own call.
        QMetaObject::invokeMethod(context, [done] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    fetchUrl(nam, url, options, context, [done, decode](HttpResult r) {
        if (!r.transportOk || r.status != 200) return done(std::nullopt);
        done(decode(r.body));
    });
}

void ServiceApi::fetchHealthInfo(QObject* context, std::function<void(std::optional<ApiHealthResponse>)> done) {
    getDecoded<ApiHealthResponse>(direct_, apiBase_, "/v1/health", {timeoutMs_, totalMs_, 1 << 20, false, extraCa_}, context,
                                  decodeHealthResponse, std::move(done));
}

void ServiceApi::fetchLivePops(QObject* context, std::function<void(std::optional<QList<PopPreset>>)> done) {
    getDecoded<QList<PopPreset>>(direct_, apiBase_, "/v1/pops", {timeoutMs_, totalMs_, 1 << 20, false, extraCa_}, context,
                                 decodePopsResponse, std::move(done));
}

void ServiceApi::probeHttpsMs(std::optional<quint16> proxyHttpPort, int inactivityMs, int totalMs, QObject* context,
                              std::function<void(ProbeResult)> done) {
    const QUrl url(apiBase_ + QStringLiteral("/v1/health"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        QMetaObject::invokeMethod(context, [done] { done({}); }, Qt::QueuedConnection);
        return;
    }
    // A manager per probe lets the proxy port differ from call to call, and no connection kept
    // open by an earlier probe can shorten the measured time.
    QNetworkAccessManager* nam = makeNetworkManager(owner_, proxyHttpPort);
    const QString host = serviceHostOf(apiBase_);
    fetchUrl(nam, url, {inactivityMs, totalMs, 64 * 1024, true, extraCa_}, context, [nam, host, done](HttpResult r) {
        // deleteLater instead of delete, as this callback may still be running beneath one of the
        // manager's own replies.
        nam->deleteLater();
        done(interpretProbe(r, host));
    });
}

}  // namespace corvane::app
