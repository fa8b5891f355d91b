// A cookie jar that stores and returns nothing: every request of ours is anonymous.
#pragma once
#include <QNetworkCookie>
#include <QNetworkCookieJar>

namespace corvane::inflight {

class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

}  // namespace corvane::inflight
