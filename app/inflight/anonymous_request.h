// A GET request that carries no cookie and leaves nothing in a cache: how every request of ours
// to a portal or our service is made.
#pragma once
#include <QNetworkRequest>
#include <QUrl>

namespace corvane::inflight {

// `transferTimeoutMs` bounds silence only; callers add a total deadline of their own.
inline QNetworkRequest anonymousRequest(const QUrl& url, int transferTimeoutMs) {
    QNetworkRequest req(url);
    req.setTransferTimeout(transferTimeoutMs);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    return req;
}

}  // namespace corvane::inflight
