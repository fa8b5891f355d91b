/*
 * Builds network managers and runs single GET requests on them, reporting through a callback. A
 * request ends by completing, by failing, or by an abort from the deadline or the body cap; these
 * all lead to the finished handler, which builds the HttpResult. The body, the overflow flag and
 * the timer are held in shared pointers, because the handlers run after fetchUrl() has returned.
 */
#include "http_fetch.h"

#include <QElapsedTimer>
#include <QNetworkProxy>

#include "app/inflight/anonymous_request.h"
#include "app/inflight/no_cookie_jar.h"
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <optional>

namespace corvane::app {

QNetworkAccessManager* makeNetworkManager(QObject* parent, std::optional<quint16> proxyPort) {
    auto* nam = new QNetworkAccessManager(parent);
    nam->setProxy(proxyPort ? QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), *proxyPort)
                            : QNetworkProxy(QNetworkProxy::NoProxy));
    nam->setCookieJar(new inflight::NoCookieJar(nam));
    nam->setCache(nullptr);
    return nam;
}

void fetchUrl(QNetworkAccessManager* nam, const QUrl& url, const FetchOptions& options, QObject* context,
              std::function<void(HttpResult)> done) {
    QNetworkRequest req = inflight::anonymousRequest(url, options.timeoutMs);
    if (options.connectionClose) req.setRawHeader("Connection", "close");
    if (!options.extraCaCertificates.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(options.extraCaCertificates);
        req.setSslConfiguration(ssl);
    }
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    QNetworkReply* reply = nam->get(req);
    // The reply is the timer's context, so the deadline disappears with it. An abort still emits
    // finished, so the caller gets a result with transportOk false.
    QTimer::singleShot(options.totalMs > 0 ? options.totalMs : options.timeoutMs, reply, &QNetworkReply::abort);  // total deadline
    auto body = std::make_shared<QByteArray>();
    auto overflow = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, overflow, cap = options.maxBody] {
        // Reads at most one byte beyond the cap, which tells a full body from one that is too
        // long: with a cap of 10, 10 bytes pass and an 11th marks overflow.
        body->append(reply->read(cap + 1 - body->size()));
        if (body->size() > cap) {
            *overflow = true;
            // The flag has to be set before this call, because abort() triggers the finished
            // handler that reads it.
            reply->abort();
        }
    });
    // The context may be destroyed while the request runs; the guard then turns null and done is
    // not called.
    QPointer<QObject> guard(context);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, body, overflow, timer, guard, done,
                                                              cap = options.maxBody] {
        reply->deleteLater();
        HttpResult r;
        r.elapsedMs = timer->elapsed();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // An HTTP error status still counts as an answer; aborts and transport errors do not.
        const auto err = reply->error();
        // Qt reports HTTP error statuses as reply errors in these ranges: a 404 arrives as 203 and
        // a 500 as 401.
        const bool httpStatusError = (err >= 201 && err <= 299) || (err >= 401 && err <= 499);
        const bool transportError = err != QNetworkReply::NoError && !httpStatusError;
        // Collects bytes that are still buffered in the reply, again up to one past the cap so
        // that the size check below can notice an excess.
        if (!*overflow) body->append(reply->read(cap + 1 - body->size()));
        // If this fails, the result keeps its defaults apart from elapsedMs, so status is 0 and
        // the body is empty, even when part of it had arrived.
        if (body->size() <= cap && !transportError && status.isValid()) {
            r.transportOk = true;
            r.status = status.toInt();
            r.body = *body;
            r.finalUrl = reply->url();
        }
        if (guard) done(std::move(r));
    });
}

QList<QSslCertificate> loadCaFile(const QString& path) {
    if (path.isEmpty()) return {};
    return QSslCertificate::fromPath(path, QSsl::Pem);
}

}  // namespace corvane::app
