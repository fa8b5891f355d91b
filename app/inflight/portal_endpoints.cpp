// Where the built-in airline portal probes look. The hosts are deployment data (each airline or
// vendor may move its portal); the paths are what the portals serve.
#include <QSet>
#include <QUrl>

#include "app/inflight/inflight_detector.h"

namespace corvane::inflight {

PortalEndpoints PortalEndpoints::defaults() {
    PortalEndpoints e;
    e.panasonicFlightData = "http://services.inflightpanasonic.aero/inflight/services/flightdata/v2/flightdata";
    e.unitedFlifo = "https://www.unitedwifi.com/api/flight/portal/v1/flifo";
    e.unitedSessionData = "https://www.unitedwifi.com/portal/r/getAllSessionData";
    e.gogoStatusTrayPrimary = "https://airborne.gogoinflight.com/abp/ws/absServices/statusTray";
    e.gogoStatusTraySecondary = "https://inflight.gogoair.com/abp/ws/absServices/statusTray";
    e.viasatAmerican = "https://www.aainflight.com/api/v1/connectivity/viasat/flight";
    e.viasatSouthwestHttp = "http://getconnected.southwestwifi.com/current.json";
    e.viasatSouthwestHttps = "https://getconnected.southwestwifi.com/current.json";
    e.viasatJetBlue = "https://www.flyfi.com/api/flight";
    return e;
}

QStringList PortalEndpoints::hosts() const {
    QStringList out;
    for (const QString* url : {&panasonicFlightData, &unitedFlifo, &unitedSessionData, &gogoStatusTrayPrimary,
                               &gogoStatusTraySecondary, &viasatAmerican, &viasatSouthwestHttp,
                               &viasatSouthwestHttps, &viasatJetBlue}) {
        const QString host = QUrl(*url).host();
        if (!host.isEmpty() && !out.contains(host)) out.append(host);
    }
    return out;
}

}  // namespace corvane::inflight
