// Where the built-in airline portal probes look. The hosts are deployment data (each airline or
// vendor may move its portal) and build settings (see CMakeLists.txt); the paths are what the
// portals serve.
#include <QProcessEnvironment>
#include <QUrl>

#include "app/inflight/inflight_detector.h"

namespace corvane::inflight {
namespace {

// Joins scheme, host and path as they are. No slash is added, so each path has to begin with one.
QString at(const char* scheme, const char* host, const char* path) {
    return QString::fromLatin1(scheme) + "://" + QString::fromLatin1(host) + QString::fromLatin1(path);
}

// Pointers into e, so a caller can rewrite the fields in place; they are valid only while e lives.
// An endpoint left out of this list would be neither redirected by fromEnvironment() nor reported
// by hosts().
QList<QString*> all(PortalEndpoints& e) {
    return {&e.panasonicFlightData, &e.unitedFlifo,    &e.unitedSessionData,   &e.gogoStatusTrayPrimary,
            &e.gogoStatusTraySecondary, &e.viasatAmerican, &e.viasatSouthwestHttp, &e.viasatSouthwestHttps,
            &e.viasatJetBlue};
}

}  // namespace

PortalEndpoints PortalEndpoints::defaults() {
    PortalEndpoints e;
    e.panasonicFlightData = at("http", CORVANE_PORTAL_PANASONIC_HOST, "/inflight/services/flightdata/v2/flightdata");
    e.unitedFlifo = at("https", CORVANE_PORTAL_UNITED_HOST, "/api/flight/portal/v1/flifo");
    e.unitedSessionData = at("https", CORVANE_PORTAL_UNITED_HOST, "/portal/r/getAllSessionData");
    e.gogoStatusTrayPrimary = at("https", CORVANE_PORTAL_GOGO_HOST, "/abp/ws/absServices/statusTray");
    e.gogoStatusTraySecondary = at("https", CORVANE_PORTAL_GOGO_SECOND_HOST, "/abp/ws/absServices/statusTray");
    e.viasatAmerican = at("https", CORVANE_PORTAL_AMERICAN_HOST, "/api/v1/connectivity/viasat/flight");
    e.viasatSouthwestHttp = at("http", CORVANE_PORTAL_SOUTHWEST_HOST, "/current.json");
    e.viasatSouthwestHttps = at("https", CORVANE_PORTAL_SOUTHWEST_HOST, "/current.json");
    e.viasatJetBlue = at("https", CORVANE_PORTAL_JETBLUE_HOST, "/api/flight");
    return e;
}

PortalEndpoints PortalEndpoints::fromEnvironment() {
    PortalEndpoints e = defaults();
    const QString base = QProcessEnvironment::systemEnvironment().value("CORVANE_PORTAL_BASE");
    const QUrl baseUrl(base);
    if (base.isEmpty() || !baseUrl.isValid() || baseUrl.host().isEmpty()) return e;
    for (QString* url : all(e)) {
        QUrl u(*url);
        u.setScheme(baseUrl.scheme());
        u.setHost(baseUrl.host());
        // port() is -1 when the base names none, and setPort(-1) then clears the port. A path in
        // the base is ignored, as each endpoint keeps its own; the two Southwest URLs become the
        // same one.
        u.setPort(baseUrl.port());
        *url = u.toString();
    }
    return e;
}

QStringList PortalEndpoints::hosts() const {
    QStringList out;
    // all() needs a modifiable object, so this const method hands it a copy.
    PortalEndpoints copy = *this;
    for (const QString* url : all(copy)) {
        const QString host = QUrl(*url).host();
        // Keeps the order of first appearance. The two Southwest URLs share a host and give one
        // entry.
        if (!host.isEmpty() && !out.contains(host)) out.append(host);
    }
    return out;
}

}  // namespace corvane::inflight
