// One GET on a given network manager with an inactivity limit, a total deadline and a body cap;
// the result is delivered once, on the manager's thread, unless `context` is gone.
#pragma once
#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QUrl>
#include <functional>

namespace corvane::app {

struct HttpResult {
    bool transportOk = false;  // an HTTP response arrived
    int status = 0;
    QByteArray body;           // at most the cap
    QUrl finalUrl;             // after redirects
    qint64 elapsedMs = 0;
};

struct FetchOptions {
    int timeoutMs = 5000;  // inactivity limit
    int totalMs = 0;       // whole request; 0: the same as timeoutMs
    qint64 maxBody = 1 << 20;
    bool connectionClose = false;
    QList<QSslCertificate> extraCaCertificates;  // added to the system's
};

// A manager that never uses a proxy from the environment or the system, keeps no cookies and
// no cache. proxyPort: send everything through the HTTP proxy at 127.0.0.1:port.
QNetworkAccessManager* makeNetworkManager(QObject* parent, std::optional<quint16> proxyPort = std::nullopt);

void fetchUrl(QNetworkAccessManager* nam, const QUrl& url, const FetchOptions& options, QObject* context,
              std::function<void(HttpResult)> done);

// Certificates from a PEM file; empty when the file is missing or holds none.
QList<QSslCertificate> loadCaFile(const QString& path);

}  // namespace corvane::app
