// Where the built-in probes look: the paths of each portal, and one local stand-in for all.
#include <gtest/gtest.h>

#include <QUrl>
#include <cstdlib>

#include "app/inflight/inflight_detector.h"

using namespace corvane::inflight;

namespace {

// Hosts are left out of the table and checked afterwards by comparison, so a failure there shows
// which addresses should agree, not a literal name.
TEST(PortalEndpoints, DefaultsKeepEachPortalsSchemeAndPath) {
    const PortalEndpoints e = PortalEndpoints::defaults();
    struct Case {
        QString url;
        const char* scheme;
        const char* path;
    } cases[] = {
        {e.panasonicFlightData, "http", "/inflight/services/flightdata/v2/flightdata"},
        {e.unitedFlifo, "https", "/api/flight/portal/v1/flifo"},
        {e.unitedSessionData, "https", "/portal/r/getAllSessionData"},
        {e.gogoStatusTrayPrimary, "https", "/abp/ws/absServices/statusTray"},
        {e.gogoStatusTraySecondary, "https", "/abp/ws/absServices/statusTray"},
        {e.viasatAmerican, "https", "/api/v1/connectivity/viasat/flight"},
        {e.viasatSouthwestHttp, "http", "/current.json"},
        {e.viasatSouthwestHttps, "https", "/current.json"},
        {e.viasatJetBlue, "https", "/api/flight"},
    };
    for (const auto& c : cases) {
        const QUrl u(c.url);
        EXPECT_EQ(u.scheme(), c.scheme) << c.url.toStdString();
        EXPECT_EQ(u.path(), c.path) << c.url.toStdString();
    }
    EXPECT_EQ(QUrl(e.unitedFlifo).host(), QUrl(e.unitedSessionData).host());
    EXPECT_EQ(QUrl(e.viasatSouthwestHttp).host(), QUrl(e.viasatSouthwestHttps).host());
    // Nine addresses with two pairs sharing a host leave seven distinct ones. The two status tray
    // addresses, equal in scheme and path, must therefore differ in host.
    EXPECT_EQ(e.hosts().size(), 7) << e.hosts().join(",").toStdString();
}

TEST(PortalEndpoints, EnvironmentMovesEveryPortalToOneBase) {
    ::setenv("CORVANE_PORTAL_BASE", "http://127.0.0.1:9000", 1);
    // The variable is read during this call, so it can be unset straight afterwards and does not
    // leak into other tests in the process.
    const PortalEndpoints e = PortalEndpoints::fromEnvironment();
    ::unsetenv("CORVANE_PORTAL_BASE");
    EXPECT_EQ(e.unitedFlifo, "http://127.0.0.1:9000/api/flight/portal/v1/flifo");
    // The base replaces scheme, host and port, leaving only the path: this endpoint is https by
    // default and becomes plain http here.
    EXPECT_EQ(e.viasatSouthwestHttps, "http://127.0.0.1:9000/current.json");
    // Hosts are listed once each and without the port.
    EXPECT_EQ(e.hosts(), QStringList{"127.0.0.1"});

    ::setenv("CORVANE_PORTAL_BASE", "not a url", 1);
    // A base that cannot be used as an address is ignored, leaving the default endpoints in place.
    EXPECT_EQ(PortalEndpoints::fromEnvironment().unitedFlifo, PortalEndpoints::defaults().unitedFlifo);
    ::unsetenv("CORVANE_PORTAL_BASE");
}

}  // namespace
