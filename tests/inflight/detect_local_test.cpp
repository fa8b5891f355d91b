// detectLocal against local portals: answers merged earliest first, failures ignored, the early
// stop and the deadlines cancelling requests for real.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <thread>

#include "app/inflight/inflight_detector.h"
#include "inflight/local_portals.h"
#include "inflight/telemetry_fixtures.h"
#include "support/process.h"

using namespace corvane::inflight;
using namespace corvane::inflight::testing;
using namespace std::chrono_literals;

namespace {

// Qt allows one application object per process and keeps referring to argc and argv, so all of
// them are static. It is made on the first call, and tests that use Qt's event loop call this
// first.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "inflight_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Route, position and flight number together are what the early stop test counts on as a complete
// picture; the route alone below does not end a detection.
const char* kPanasonicComplete = R"({"departure_iata":"MUC","destination_iata":"JFK",
    "current_coordinates":{"latitude":50.1,"longitude":-20.5},"flight_number":"LH410"})";
const char* kPanasonicRouteOnly = R"({"departure_iata":"MUC","destination_iata":"JFK"})";
const char* kFlatWithPosition = R"({"origin":"BOS","destination":"LAX","latitude":40,"longitude":-100,"altitude":35000})";

// Every built-in portal at a closed port, so that each test switches on only what it needs.
DetectorSettings nothingReachable() {
    // The port was free a moment ago and nothing listens on it, so these requests fail quickly
    // instead of running into a timeout.
    const std::string closed = "http://127.0.0.1:" + std::to_string(corvane::testing::free_tcp_port());
    DetectorSettings s;
    PortalEndpoints& e = s.endpoints;
    for (QString* url : {&e.panasonicFlightData, &e.unitedFlifo, &e.unitedSessionData, &e.gogoStatusTrayPrimary,
                         &e.gogoStatusTraySecondary, &e.viasatAmerican, &e.viasatSouthwestHttp,
                         &e.viasatSouthwestHttps, &e.viasatJetBlue}) {
        *url = QString::fromStdString(closed + "/portal");
    }
    s.requestTimeoutMs = 2000;
    s.resourceTimeoutMs = 3000;
    return s;
}

// `calls` stays 0 if the 20 s guard ended the wait, so a test that expects 1 tells an empty result
// from a detection that never reported.
struct Outcome {
    int calls = 0;
    std::optional<FlightTelemetry> result;
    std::chrono::steady_clock::duration took{};
};

// Runs one detection to its end (or a 20 s guard) on this thread's event loop.
Outcome detect(InflightDetector& detector, const QList<RemoteProbeSpec>& remote = {},
               std::function<void(Detection*)> afterStart = nullptr) {
    app();
    Outcome out;
    QEventLoop loop;
    const auto t0 = std::chrono::steady_clock::now();
    // The loop is also the context of the callback, so once this function returns, no late
    // callback can reach `out`, which is captured by reference.
    Detection* d = detector.detectLocal(remote, &loop, [&](std::optional<FlightTelemetry> r) {
        ++out.calls;
        out.result = std::move(r);
        out.took = std::chrono::steady_clock::now() - t0;
        loop.quit();
    });
    // Runs before the loop does, so a test can set timers on the detection before any answer is
    // handled.
    if (afterStart) afterStart(d);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::processEvents();  // late callbacks would show up as a second call
    return out;
}

// Tries for about 5 s and looks once more at the end. It sleeps without running Qt events, so it
// suits conditions that other threads bring about, such as the portal servers' counters, and not
// ones that wait for this thread.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 100 && !condition(); ++i) std::this_thread::sleep_for(50ms);
    return condition();
}

TEST(DetectLocal, NothingReachableGivesNothing) {
    InflightDetector detector(nothingReachable());
    const Outcome out = detect(detector);
    // Finding nothing is also an outcome and is reported, once, with an empty result.
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.result) << describe(out.result);
}

TEST(DetectLocal, FailedProbesAreIgnoredAndEarliestAnswerWins) {
    PortalServer portals;
    portals.answer("/panasonic", 200, kPanasonicRouteOnly);
    portals.answer("/aa", 200, kFlatWithPosition, 400ms);      // later: fills only what is missing
    // The body is a good route, so it is the status 500 that must keep SEA and PDX out; the 511
    // answer below works the same way.
    portals.answer("/gogo1", 500, R"({"flightInfo":{"departureAirportCode":"SEA","destinationAirportCode":"PDX"}})");
    portals.answer("/gogo2", 200, "{\"flightInfo\": ");          // cut-off JSON
    portals.answer("/sw", 200, "<html>Sign in to Wi-Fi</html>", 0ms, "text/html");
    portals.answer("/jetblue", 511, R"({"origin":"JFK","destination":"SJU"})");
    portals.redirect("/sws", "http://127.0.0.1:1/elsewhere");
    DetectorSettings s = nothingReachable();
    s.endpoints.panasonicFlightData = QString::fromStdString(portals.url("/panasonic"));
    s.endpoints.viasatAmerican = QString::fromStdString(portals.url("/aa"));
    s.endpoints.gogoStatusTrayPrimary = QString::fromStdString(portals.url("/gogo1"));
    s.endpoints.gogoStatusTraySecondary = QString::fromStdString(portals.url("/gogo2"));
    s.endpoints.viasatSouthwestHttp = QString::fromStdString(portals.url("/sw"));
    s.endpoints.viasatSouthwestHttps = QString::fromStdString(portals.url("/sws"));
    s.endpoints.viasatJetBlue = QString::fromStdString(portals.url("/jetblue"));
    InflightDetector detector(s);

    const Outcome out = detect(detector);
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.result);
    // The route and the provider come from Panasonic, which answers first. The answer 400 ms later
    // adds the missing position and altitude, but its BOS and LAX do not replace MUC and JFK.
    FlightTelemetry expected;
    expected.originIATA = "MUC";
    expected.destinationIATA = "JFK";
    expected.providerName = "Panasonic";
    expected.linkType = "Satellite";
    expected.currentCoord = GeoCoord{40, -100};
    expected.altitudeFt = 35000;
    EXPECT_EQ(out.result, expected) << describe(out.result);
}

TEST(DetectLocal, UnitedTakesItsVendorFromTheSessionData) {
    PortalServer portals;
    // The airline code and the number arrive apart and are joined to UA5.
    portals.answer("/flifo", 200, R"({"originAirportCode":"KEWR","destinationAirportCode":"SFO","airlineCode":"UA","flightNumber":"5"})");
    portals.answer("/session", 200, R"({"VendorName":"Thales InFlyt"})");
    DetectorSettings s = nothingReachable();
    s.endpoints.unitedFlifo = QString::fromStdString(portals.url("/flifo"));
    s.endpoints.unitedSessionData = QString::fromStdString(portals.url("/session"));
    InflightDetector detector(s);
    const Outcome out = detect(detector);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->flightNumber, "UA5");
    EXPECT_EQ(out.result->providerName, "Thales");
    // The provider name needs a second portal, and that one is asked only once in a detection.
    EXPECT_EQ(portals.hits("/session"), 1);
}

TEST(DetectLocal, RemoteProbesRunBesideTheBuiltInOnes) {
    PortalServer portals;
    // Codes in lower case and coordinates sent as strings, to show that both are brought into the
    // usual form.
    portals.answer("/remote", 200, R"({"dep":"sea","arr":"pdx","la":"47.4","lo":"-122.3"})");
    InflightDetector detector(nothingReachable());
    RemoteProbeSpec spec;
    spec.url = QString::fromStdString(portals.url("/remote"));
    spec.provider = "Acme Air";
    spec.originKeys = {"dep"};
    spec.destKeys = {"arr"};
    spec.latKeys = QStringList{"la"};
    spec.lonKeys = QStringList{"lo"};
    // Same keys, but an address that cannot be used. It goes first in the list, so a probe that
    // cannot start must not keep the next one from running.
    RemoteProbeSpec broken = spec;
    broken.url = "not a url";

    const Outcome out = detect(detector, {broken, spec});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->originIATA, "SEA");
    EXPECT_EQ(out.result->currentCoord, (GeoCoord{47.4, -122.3}));
    EXPECT_EQ(out.result->providerName, "Acme Air");
}

TEST(DetectLocal, CompletePictureStopsEarlyAndCancelsTheRest) {
    PortalServer portals;
    // The delay gives the four requests to the silent server time to connect, so that there is
    // something to cancel when the complete answer comes.
    portals.answer("/panasonic", 200, kPanasonicComplete, 200ms);
    StallingServer stall(StallingServer::Mode::Silent);
    DetectorSettings s = nothingReachable();
    s.endpoints.panasonicFlightData = QString::fromStdString(portals.url("/panasonic"));
    for (QString* url : {&s.endpoints.unitedFlifo, &s.endpoints.gogoStatusTrayPrimary, &s.endpoints.viasatAmerican,
                         &s.endpoints.viasatJetBlue}) {
        *url = QString::fromStdString(stall.url("/portal"));
    }
    s.requestTimeoutMs = 60000;  // only the early stop can end this detection in time
    s.resourceTimeoutMs = 60000;
    InflightDetector detector(s);

    const Outcome out = detect(detector);
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->flightNumber, "LH410");
    EXPECT_LT(out.took, 15s) << "ended by the early stop";
    EXPECT_EQ(stall.accepted(), 4);
    // Counted at the server's end, so the requests are really closed and not just ignored by the
    // detector.
    EXPECT_TRUE(eventually([&] { return stall.closedByClient() == 4; }))
        << "outstanding requests closed: " << stall.closedByClient() << " of " << stall.accepted();
}

TEST(DetectLocal, SilentAndTricklingPortalsAreCutAtTheDeadline) {
    StallingServer silent(StallingServer::Mode::Silent);
    StallingServer trickle(StallingServer::Mode::Trickle);
    DetectorSettings s = nothingReachable();
    s.endpoints.panasonicFlightData = QString::fromStdString(silent.url("/a"));
    s.endpoints.viasatAmerican = QString::fromStdString(trickle.url("/b"));
    s.requestTimeoutMs = 300;   // silence limit: the trickle never trips it
    s.resourceTimeoutMs = 800;  // whole-request limit: cuts both
    InflightDetector detector(s);

    // The silent portal can be cut by either limit. The trickling one keeps sending, so the 300 ms
    // of silence never pass and only the 800 ms limit ends it.
    const Outcome out = detect(detector);
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.result);
    EXPECT_LT(out.took, 15s);
    EXPECT_TRUE(eventually([&] { return silent.closedByClient() == 1 && trickle.closedByClient() == 1; }));
}

TEST(DetectLocal, OversizedAnswersGiveNothing) {
    PortalServer portals;
    // The route in front is valid and the padding is 3,145,728 characters, so size is the one
    // reason to refuse this answer.
    std::string huge = R"({"origin":"BOS","destination":"LAX","pad":")" + std::string(3 << 20, 'x') + "\"}";
    portals.answer("/aa", 200, huge);
    DetectorSettings s = nothingReachable();
    s.endpoints.viasatAmerican = QString::fromStdString(portals.url("/aa"));
    InflightDetector detector(s);
    EXPECT_FALSE(detect(detector).result);
}

TEST(DetectLocal, CancelEndsWithWhatIsKnownAndClosesRequests) {
    StallingServer stall(StallingServer::Mode::Silent);
    DetectorSettings s = nothingReachable();
    s.endpoints.panasonicFlightData = QString::fromStdString(stall.url("/a"));
    // Both limits lie far beyond the 20 s guard, so only the cancel can end this detection.
    s.resourceTimeoutMs = s.requestTimeoutMs = 60000;
    InflightDetector detector(s);
    const Outcome out = detect(detector, {}, [&](Detection* d) {
        // The detection is also the timer's context, so if it were gone before the 300 ms are
        // over, the call would be dropped and the pointer not used.
        QTimer::singleShot(300, d, [d] { d->cancel(); });
    });
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(eventually([&] { return stall.closedByClient() == 1; }));
}

TEST(DetectLocal, NoCallbackOnceTheContextIsGone) {
    app();
    InflightDetector detector(nothingReachable());
    int calls = 0;
    auto* context = new QObject;
    // The detection is not held by the context, and the QPointer turns null if the object is
    // deleted, so it can still be checked at the end.
    QPointer<Detection> d = detector.detectLocal({}, context, [&](auto) { ++calls; });
    delete context;
    QEventLoop loop;
    // With the context gone the callback cannot end the loop, so the detection's own signal does.
    QObject::connect(d, &Detection::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(calls, 0);
    // Either the object is already deleted or it has finished: losing the context must not leave a
    // detection running.
    EXPECT_TRUE(!d || d->isFinished());
}

}  // namespace
