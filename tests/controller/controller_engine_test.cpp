// The controller against the real engine, a real relay process and a scripted local service.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/controller/corvane_engine.h"
#include "app/controller/platform/linux/linux_wake_source.h"
#include "app/controller/platform/macos/networksetup_proxy.h"
#include "controller_test_support.h"
#include "support/process.h"

using namespace corvane::app;
using namespace corvane::app::testing_support;
using corvane::testing::free_tcp_port;
using corvane::testing::RelayProcess;

namespace {

// The relay accepts this token and make() hands the same one to the engine, so a test has to set
// another token to be refused.
constexpr const char* kToken = "controller-test-token-51";

// Each test gets its own relay, scripted service and recording proxy tool. The engine calls
// wrapped in options() capture the fixture itself, so no engine may outlive it.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The relay has to exist before popsBody() runs, because the list is built from its
        // address.
        relay_ = std::make_unique<RelayProcess>(free_tcp_port(), std::vector<std::string>{kToken});
        service_.setPops(200, popsBody());
    }
    void TearDown() override {
        // The engine goes first, while the relay and the counters are still there. Left to member
        // destruction it would go after the counters, which are declared later and so destroyed
        // earlier, and a late stop would count into a dead object.
        engine_.reset();
        relay_.reset();
    }

    std::string popsBody() const {
        return R"({"pops":[{"id":"loc","label":"Local","region":"Loopback","host":")" + relay_->address() + R"("}]})";
    }

    // Builds on offlineOptions() and adds the scripted service, fresh ports and the recording
    // proxy tool. Each call picks ports again, so a test that needs the engine's own ports reads
    // them from the options it passed or from e.options().
    ControllerOptions options() {
        ControllerOptions o = offlineOptions();
        o.apiBase = service_.base();
        o.socksPort = free_tcp_port();
        o.httpPort = free_tcp_port();
        o.systemProxy = std::make_shared<NetworkSetupProxy>(tool_.path());
        auto linked = EngineCalls::linked();
        o.engine = linked;
        // The wrappers hold a copy of the linked calls and forward to that, so replacing
        // o.engine.start does not make the wrapper call itself.
        o.engine.start = [this, linked](const QString& s, const QString& t, uint32_t c, uint16_t sp, uint16_t hp) {
            // Counted before the delay, so a test can see that a start is under way and act while
            // it is still sleeping.
            ++starts_;
            if (startDelayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(startDelayMs_));
            return linked.start(s, t, c, sp, hp);
        };
        o.engine.stop = [this, linked] {
            ++stops_;
            linked.stop();
        };
        o.engine.forceReconnect = [this, linked] {
            ++reconnects_;
            linked.forceReconnect();
        };
        return o;
    }

    // The new engine is built before the assignment destroys the old one. A test that makes a
    // second engine resets engine_ first, so that the two never exist together.
    CorvaneEngine& make(ControllerOptions o) {
        engine_ = std::make_unique<CorvaneEngine>(std::move(o));
        engine_->setAccessToken(kToken);
        waitUntil([&] { return service_.healthHits() > 0; }, 3000);  // the start-up check
        return *engine_;
    }

    // Tries to bind both loopback ports and reports false at the first one that is refused. Each
    // probe socket is closed before the result is used, so the check does not hold the port
    // itself.
    static bool portsFree(const ControllerOptions& o) {
        for (quint16 port : {o.socksPort, o.httpPort}) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // SO_REUSEADDR lets the bind pass over old connections in TIME_WAIT, while a socket
            // still listening on the port makes it fail, and that is the case to wait out.
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (!ok) return false;
        }
        return true;
    }

    // Waits for both the controller's connected state and at least one warm carrier in the polled
    // stats, since tests go on to check labels and samples that need a working tunnel.
    bool connected(int limitMs = 15000) {
        return waitUntil([&] { return engine_->isConnected() && engine_->stats().warm_carriers > 0; }, limitMs);
    }

    ScriptedService service_;
    RecordingNetworkSetup tool_;
    std::unique_ptr<RelayProcess> relay_;
    std::unique_ptr<CorvaneEngine> engine_;
    // Atomic because the wrappers may count on another thread while the test reads. The plain
    // startDelayMs_ is therefore set before the connection attempt that uses it.
    std::atomic<int> starts_{0}, stops_{0}, reconnects_{0};
    int startDelayMs_ = 0;
};

}  // namespace

// No relay is selected, so the controller has to fetch the list and choose from it. The test then
// follows the proxy settings through one full cycle of on and off.
TEST_F(ControllerTest, AutoConnectRacesTheServiceListAndDisconnects) {
    CorvaneEngine& e = make(options());
    QStringList notes;
    QObject::connect(&e, &CorvaneEngine::statusNoteChanged, [&] { notes << e.statusNote(); });
    e.toggleConnection();
    ASSERT_TRUE(connected()) << e.errorMessage().value_or("").toStdString();
    // value() gives an empty string when a note is missing, so a short list fails the comparison
    // instead of indexing out of range.
    EXPECT_EQ(notes.value(0), QStringLiteral("Finding fastest relay\u2026"));
    EXPECT_EQ(notes.value(1), QStringLiteral("Connecting\u2026"));
    EXPECT_EQ(e.globalPops().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return e.statusNote().endsWith(QStringLiteral(" \u00b7 Local (Loopback)")); }, 3000))
        << e.statusNote().toStdString();
    EXPECT_EQ(e.activePopLabel(), QStringLiteral("Local (Loopback)"));
    EXPECT_EQ(e.tunnelHealth(), TunnelHealth::healthy);

    // The desktop proxy points at the engine, with the relay and service hosts bypassed.
    ASSERT_TRUE(waitUntil([&] { return e.isSystemProxyEnabled(); }, 5000));
    const QStringList on = tool_.calls();
    // Only calls that change settings are recorded, as the script answers its queries without
    // logging them. Turning the proxies on takes 7 calls and turning them off 4 more, which gives
    // the 11 checked below.
    ASSERT_EQ(on.size(), 7);
    EXPECT_TRUE(on[0].contains("|127.0.0.1|localhost|")) << on[0].toStdString();
    EXPECT_TRUE(on[1].contains(QString::number(e.options().socksPort)));

    e.toggleConnection();
    // Checked without a wait: the connection state and the stats change inside toggleConnection(),
    // while the proxy settings follow later and have to be waited for.
    EXPECT_FALSE(e.isConnected());
    EXPECT_EQ(e.stats(), idleStats(e.carrierCount()));
    ASSERT_TRUE(waitUntil([&] { return !e.isSystemProxyEnabled(); }, 5000));
    EXPECT_EQ(tool_.calls().size(), 11);
    // The last call puts the bypass list back to the system's own entries. The script ends each
    // argument with a bar, hence the bar after the final one.
    EXPECT_TRUE(tool_.calls().last().startsWith("-setproxybypassdomains|Wi-Fi|*.local|169.254/16|"));
}

TEST_F(ControllerTest, PresetAndCustomRelays) {
    CorvaneEngine& e = make(options());
    // This is the id given in popsBody(). With a relay chosen, the note names its region,
    // Loopback, and not its label.
    e.setSelectedPopId("loc");
    QStringList notes;
    QObject::connect(&e, &CorvaneEngine::statusNoteChanged, [&] { notes << e.statusNote(); });
    e.connect(true);
    ASSERT_TRUE(connected());
    EXPECT_TRUE(notes.contains(QStringLiteral("Connecting to Loopback\u2026")));
    e.disconnect(false);
    // The engine's stop can return a moment before its listening sockets are closed; a start
    // on the same ports in that moment fails with -2 (noted for the engine's shutdown work).
    ASSERT_TRUE(waitUntil([&] { return portsFree(e.options()); }, 5000));

    e.setSelectedPopId("custom");
    // The spaces and the newline around the address have to be trimmed before it can be used.
    e.setCustomServer("  " + QString::fromStdString(relay_->address()) + " \n");
    const int popsBefore = service_.popsHits();
    e.connect(true);
    ASSERT_TRUE(connected());
    EXPECT_EQ(service_.popsHits(), popsBefore);  // a custom relay needs no list
    // The synchronous form must have finished by the time it returns, so the state and the proxy
    // calls are checked with no wait in between.
    e.disconnectSync();
    EXPECT_FALSE(e.isConnected());
    EXPECT_FALSE(e.isSystemProxyEnabled());
    EXPECT_TRUE(tool_.calls().last().startsWith("-setproxybypassdomains|Wi-Fi|*.local|"));

    // Only white space is left here, which trims to nothing. The attempt has to end with a message
    // and not stay in the connecting state.
    e.setCustomServer(" \t");
    e.connect(true);
    ASSERT_TRUE(waitUntil([&] { return !e.isConnecting(); }, 3000));
    EXPECT_EQ(e.errorMessage(), QStringLiteral("Enter a server address in Settings"));
}

TEST_F(ControllerTest, CancelWhileFetchingOrStarting) {
    // The list is held for 800 ms, which leaves time to cancel. The service counts a hit before it
    // sleeps, so the wait below ends while the answer is still pending.
    service_.setPops(200, popsBody(), 800);
    CorvaneEngine& e = make(options());
    e.toggleConnection();
    ASSERT_TRUE(waitUntil([&] { return service_.popsHits() > 0; }, 3000));
    e.toggleConnection();  // cancel while the list is fetched
    EXPECT_FALSE(e.isConnecting());
    ASSERT_TRUE(waitUntil([&] { return e.globalPops().size() == 1; }, 3000));  // the list still arrives
    // The list has arrived by now, so a start wrongly triggered by it would show within this time.
    spin(300);
    EXPECT_EQ(starts_, 0);

    service_.setPops(200, popsBody());
    // Keeps the start call busy for 600 ms, so that the second toggle falls inside it.
    startDelayMs_ = 600;
    e.toggleConnection();
    ASSERT_TRUE(waitUntil([&] { return starts_ == 1; }, 3000));
    // Taken as a baseline because earlier steps may already have called stop.
    const int stopsBefore = stops_;
    e.toggleConnection();  // cancel while the engine starts
    // The cancel's stop, queued behind the start: one stop, and nothing stops a later attempt.
    ASSERT_TRUE(waitUntil([&] { return stops_ >= stopsBefore + 1; }, 5000));
    // Gives the late result of the cancelled start time to arrive. It must not bring the
    // controller back to connected or connecting.
    spin(200);
    EXPECT_FALSE(e.isConnected());
    EXPECT_FALSE(e.isConnecting());
}

TEST_F(ControllerTest, EngineRefusalIsReported) {
    ControllerOptions o = options();
    // Replaces the counting wrapper altogether, so starts_ stays at 0 and no engine is started.
    // The returned code has to reappear in the message.
    o.engine.start = [](const QString&, const QString&, uint32_t, uint16_t, uint16_t) { return -1; };
    CorvaneEngine& e = make(o);
    e.connect(true);
    ASSERT_TRUE(waitUntil([&] { return e.errorMessage().has_value(); }, 3000));
    EXPECT_EQ(*e.errorMessage(), QStringLiteral("Could not start engine (error -1)"));
    EXPECT_FALSE(e.isConnected());
}

TEST_F(ControllerTest, HandoffLabelFollowsTheActiveRelay) {
    // The relay address as the engine reports it is replaced here, the rest of the poll is real.
    ControllerOptions o = options();
    // Shared between the test and the stats wrapper, so that the reported relay can be changed
    // while the engine is running.
    auto active = std::make_shared<std::string>();
    const auto realStats = o.engine.statsJson;
    o.engine.statsJson = [realStats, active]() -> std::optional<QByteArray> {
        auto text = realStats();
        // Text passes through untouched while no override is set, and so does a bare {} of 2
        // bytes, which has no field to replace.
        if (!text || active->empty() || text->size() < 3) return text;
        const QRegularExpression re(QStringLiteral("\"active_server\":\"[^\"]*\""));
        return QString::fromUtf8(*text).replace(re, QStringLiteral("\"active_server\":\"%1\"").arg(active->c_str())).toUtf8();
    };
    // Only relay a leads to a running process. Relay b is there so that its address can be matched
    // to the name Beta, and nothing needs to connect to it.
    service_.setPops(200, R"({"pops":[{"id":"a","label":"A","region":"Alpha","host":")" + relay_->address() +
                              R"("},{"id":"b","label":"B","region":"Beta","host":"192.0.2.7:1"}]})");
    CorvaneEngine& e = make(o);
    e.setSelectedPopId("a");
    e.connect(true);
    ASSERT_TRUE(connected());
    // Longer than the 200 ms poll interval, so the controller has had time to read the first
    // active relay.
    spin(300);
    EXPECT_FALSE(e.recentHandoffLabel());  // the first relay is no change
    *active = "192.0.2.7:1";
    ASSERT_TRUE(waitUntil([&] { return e.recentHandoffLabel().has_value(); }, 2000));
    EXPECT_EQ(*e.recentHandoffLabel(), QStringLiteral("Switched to Beta"));
    spin(400);
    *active = "198.51.100.99:5";  // a newer change keeps its own full time
    // No entry in the list has this address, so the label falls back to the general wording.
    ASSERT_TRUE(waitUntil([&] { return e.recentHandoffLabel() == QStringLiteral("Switched to new relay"); }, 2000));
    // Labels last 800 ms. The second appears about 400 to 600 ms after the first, so this check
    // comes at about 900 to 1100 ms. The first label's time has run out by then, and the second is
    // still shown only if it was given a fresh 800 ms.
    spin(500);
    EXPECT_EQ(e.recentHandoffLabel(), QStringLiteral("Switched to new relay"));
    ASSERT_TRUE(waitUntil([&] { return !e.recentHandoffLabel(); }, 2000));
}

// One fast sample is not enough to pause: the first is only recorded, and the next one brings the
// notice, ends the connection and empties the samples.
TEST_F(ControllerTest, FastGroundWiFiPausesWithNotice) {
    ControllerOptions o = options();
    o.timings.firstSampleMs = 100;
    // The gap between samples leaves time to change the scripted delay after the first and before
    // the second.
    o.timings.perfMs = 700;
    service_.setHealth(200, "{}", 150);
    CorvaneEngine& e = make(o);
    e.connect(false);  // as after a pause: no ground override
    ASSERT_TRUE(connected());
    ASSERT_TRUE(waitUntil([&] { return e.perfSamples().size() == 1; }, 10000));
    service_.setHealth(200, "{}", 180);
    ASSERT_TRUE(waitUntil([&] { return e.groundPauseNotice().has_value(); }, 10000));
    EXPECT_FALSE(e.isConnected());
    EXPECT_TRUE(e.perfSamples().isEmpty());
    const auto m = QRegularExpression(QStringLiteral("^Paused on fast ground Wi-Fi \\((\\d+) ms\\)$")).match(*e.groundPauseNotice());
    ASSERT_TRUE(m.hasMatch()) << e.groundPauseNotice()->toStdString();
    // The answers are held for 150 ms and then 180 ms. The reported figure has to lie above the
    // first delay and may exceed the second by at most 39 ms of overhead.
    EXPECT_GE(m.captured(1).toInt(), 165);
    EXPECT_LE(m.captured(1).toInt(), 219);
    e.connect(true);  // the next connect clears the notice
    EXPECT_FALSE(e.groundPauseNotice());
    e.disconnect(false);
}

// The answers are faster than in the pausing test and three samples are taken, one more than a
// pause needs. The difference is connect(true), which carries the user's override.
TEST_F(ControllerTest, UserConnectOnGroundIsNotPaused) {
    ControllerOptions o = options();
    o.timings.firstSampleMs = 100;
    o.timings.perfMs = 500;
    service_.setHealth(200, "{}", 20);
    CorvaneEngine& e = make(o);
    e.connect(true);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(waitUntil([&] { return e.perfSamples().size() >= 3; }, 10000));
    EXPECT_TRUE(e.isConnected());
    EXPECT_FALSE(e.groundPauseNotice());
    EXPECT_TRUE(e.perfSamples().back().rawMs.has_value());
    EXPECT_TRUE(e.perfSamples().back().corvaneMs.has_value());  // through the engine's HTTP proxy
    e.disconnect(false);
}

TEST_F(ControllerTest, CaptivePortalSample) {
    ControllerOptions o = options();
    o.timings.firstSampleMs = 100;
    // The status is a normal 200, so only the body shows that a sign-in page answered in place of
    // the service.
    service_.setHealth(200, "<html><body>Please sign in</body></html>");
    CorvaneEngine& e = make(o);
    e.connect(false);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(waitUntil([&] { return !e.perfSamples().isEmpty(); }, 10000));
    EXPECT_TRUE(e.perfSamples().back().captiveRedirect);
    EXPECT_FALSE(e.perfSamples().back().rawMs);
    EXPECT_EQ(e.tunnelHealth(), TunnelHealth::captivePortal);
    // A captive portal is reported through the tunnel health. It is not a fast finding, so the
    // connection is kept even without the ground override.
    EXPECT_TRUE(e.isConnected());
    e.disconnect(false);
}

TEST_F(ControllerTest, HealthAnswerClassifiesTheNetwork) {
    service_.setHealth(200, R"({"version":"9.9.1","detected_asn":64294,"detected_org":"Panasonic Avionics Corporation"})");
    CorvaneEngine& e = make(options());
    ASSERT_TRUE(waitUntil([&] { return e.flightTelemetry().has_value(); }, 5000));
    EXPECT_EQ(e.flightTelemetry()->providerName, QStringLiteral("Panasonic"));
    EXPECT_EQ(e.flightTelemetry()->linkType, QStringLiteral("Satellite"));
    // Offered as an update because it is newer than the 0.4.0 set in offlineOptions().
    EXPECT_EQ(e.availableUpdateVersion(), QStringLiteral("9.9.1"));

    // No answer of use: the health result is none and the telemetry stays.
    service_.setHealth(500, "{}");
    bool done = false;
    QObject::connect(&e, &CorvaneEngine::healthCheckFinished, [&] { done = true; });
    e.checkHealthAndTelemetry(false);
    ASSERT_TRUE(waitUntil([&] { return done; }, 5000));
    EXPECT_TRUE(e.flightTelemetry().has_value());

    service_.setHealth(200, R"({"detected_org":"Metro Fibre, Inc."})");
    done = false;
    e.checkHealthAndTelemetry(false);
    ASSERT_TRUE(waitUntil([&] { return done; }, 5000));
    ASSERT_TRUE(e.flightTelemetry().has_value());
    // The company suffix is cut from the name. A network that is not a known provider must also
    // clear the earlier Panasonic name.
    EXPECT_EQ(e.flightTelemetry()->rawNetworkOrg, QStringLiteral("Metro Fibre"));
    EXPECT_FALSE(e.flightTelemetry()->providerName);
}

TEST_F(ControllerTest, CrashGuardRestoresAProxyLeftOn) {
    ControllerOptions o = options();
    // This script reports an enabled web proxy on the engine's own HTTP port, which is the state a
    // crashed run would leave behind.
    RecordingNetworkSetup leftOn(true, o.httpPort);
    o.systemProxy = std::make_shared<NetworkSetupProxy>(leftOn.path());
    CorvaneEngine& e = make(o);
    bool restored = false;
    QObject::connect(&e, &CorvaneEngine::proxyRestoredAfterCrash, [&] { restored = true; });
    e.runCrashGuard();
    ASSERT_TRUE(waitUntil([&] { return restored; }, 5000));
    // The same number of calls as an ordinary turn-off.
    EXPECT_EQ(leftOn.calls().size(), 4);
    EXPECT_EQ(leftOn.calls().value(0), "-setsocksfirewallproxystate|Wi-Fi|off|");

    RecordingNetworkSetup clean(false, o.httpPort);  // nothing left on: nothing done
    ControllerOptions o2 = options();
    o2.systemProxy = std::make_shared<NetworkSetupProxy>(clean.path());
    engine_.reset();
    CorvaneEngine& e2 = make(o2);
    e2.runCrashGuard();
    // When there is nothing to restore there is no signal to wait for, so the test allows a fixed
    // time in which an unwanted call would show.
    spin(500);
    EXPECT_TRUE(clean.calls().isEmpty());
}

TEST_F(ControllerTest, WakeWhileConnectedReconnectsOnceAndSamples) {
    ControllerOptions o = options();
    auto suspended = std::make_shared<qint64>(0);
    // The wake source reads a fake count of suspended time, so a jump in that number stands for
    // sleep. The parent passed in owns the returned object.
    o.makeWakeSource = [suspended](QObject* parent) {
        return new LinuxWakeSource(50, 2000, [suspended] { return *suspended; }, parent);
    };
    service_.setHealth(200, "{}", 300);  // not fast: no ground finding
    CorvaneEngine& e = make(o);
    e.connect(true);
    ASSERT_TRUE(connected());
    // The first regular sample is set a minute away, so the one that appears next must come from
    // the wake.
    EXPECT_TRUE(e.perfSamples().isEmpty());
    *suspended += 600000;  // ten minutes asleep
    ASSERT_TRUE(waitUntil([&] { return e.perfSamples().size() == 1; }, 10000));
    EXPECT_EQ(reconnects_, 1);
    // Well past the 100 ms set for a confirming sample, so one would have been seen.
    spin(600);
    EXPECT_EQ(e.perfSamples().size(), 1);  // no confirming sample: the first was not a fast finding
    EXPECT_TRUE(e.isConnected());

    // Fast Wi-Fi after a wake: the user's ground override is gone, and the confirming sample
    // gives the second fast finding.
    service_.setHealth(200, "{}", 0);
    *suspended += 600000;
    // Regular samples are a minute apart, so two fast findings within this limit can only be the
    // wake sample and its confirming one.
    ASSERT_TRUE(waitUntil([&] { return e.groundPauseNotice().has_value(); }, 10000));
    EXPECT_EQ(reconnects_, 2);
    EXPECT_FALSE(e.isConnected());
}

TEST_F(ControllerTest, AgainstTheRealService) {
    // corvane-service itself: its relay list names the relay, its health answer the newest version.
    const std::string dir = corvane::testing::make_temp_dir();
    const uint16_t port = free_tcp_port();
    corvane::testing::write_file(dir + "/pops.json", popsBody());
    corvane::testing::write_file(dir + "/service.json", R"({"version":"7.0.0","listen":"127.0.0.1:)" +
                                                            std::to_string(port) + R"(","pops_file":")" + dir +
                                                            R"(/pops.json"})");
    corvane::testing::ChildProcess service({corvane::testing::bin_dir() + "/corvane-service", "--config", dir + "/service.json"},
                                           dir + "/service.log");
    ASSERT_TRUE(service.wait_for_log("listening on", std::chrono::seconds(10))) << service.log();
    ControllerOptions o = options();
    o.apiBase = QStringLiteral("http://127.0.0.1:%1").arg(port);
    // Built by hand because make() waits for a hit on the scripted service, which this engine
    // never contacts.
    engine_ = std::make_unique<CorvaneEngine>(o);
    CorvaneEngine& e = *engine_;
    e.setAccessToken(kToken);
    ASSERT_TRUE(waitUntil([&] { return e.availableUpdateVersion().has_value(); }, 5000));
    EXPECT_EQ(*e.availableUpdateVersion(), QStringLiteral("7.0.0"));
    e.connect(true);
    ASSERT_TRUE(connected()) << e.errorMessage().value_or("").toStdString();
    EXPECT_EQ(e.globalPops().size(), 1);
    EXPECT_EQ(e.activePopLabel(), QStringLiteral("Local (Loopback)"));
    e.disconnectSync();
}

TEST_F(ControllerTest, OversizedAndSlowAnswersGiveNothing) {
    ControllerOptions o = options();
    o.timings.serviceTimeoutMs = 600;
    // 2 MiB of valid JSON: past the body cap, so no answer at all rather than unbounded memory.
    service_.setHealth(200, R"({"version":"9.0.0","pad":")" + std::string(2 << 20, 'x') + R"("})");
    CorvaneEngine& e = make(o);
    int checks = 0;
    QObject::connect(&e, &CorvaneEngine::healthCheckFinished, [&] { ++checks; });
    e.checkHealthAndTelemetry(false);
    ASSERT_TRUE(waitUntil([&] { return checks >= 1; }, 5000));
    // Version 9.0.0 would count as an update, so an empty value shows that the whole answer was
    // dropped.
    EXPECT_FALSE(e.availableUpdateVersion());
    // An answer slower than the deadline is cut: the check still ends, with nothing.
    service_.setHealth(200, R"({"version":"9.0.0"})", 1500);
    const int before = checks;
    QElapsedTimer t;
    t.start();
    e.checkHealthAndTelemetry(false);
    ASSERT_TRUE(waitUntil([&] { return checks > before; }, 5000));
    // The deadline is 600 ms and the answer comes after 1500 ms. Ending before 1400 ms proves that
    // the check did not wait for it.
    EXPECT_LT(t.elapsed(), 1400);
    EXPECT_FALSE(e.availableUpdateVersion());
}

// The real engine's events: a relay that refuses the token is said, and nothing is routed.
TEST_F(ControllerTest, RelayRefusingTheTokenIsSaid) {
    CorvaneEngine& e = make(options());
    // Replaces the good token from make() before any connection is tried.
    e.setAccessToken(QStringLiteral("not-the-token"));
    bool everConnected = false;
    // Latches on any connected state, so even a brief one between two polls of the wait is caught.
    QObject::connect(&e, &CorvaneEngine::isConnectedChanged, [&] { everConnected |= e.isConnected(); });
    e.connect(true);
    ASSERT_TRUE(waitUntil([&] { return e.connectionError() == ConnectionError::tokenRefused; }, 20000))
        << e.errorMessage().value_or("").toStdString();
    EXPECT_FALSE(everConnected);
    EXPECT_FALSE(e.isConnecting());
    EXPECT_TRUE(tool_.calls().isEmpty());
}

// A relay killed while connected: the proxies are turned off once the tunnel has been down for
// the grace time, and on again as soon as the restarted relay carries traffic.
TEST_F(ControllerTest, RelayOutageGivesTheDirectRouteBack) {
    ControllerOptions o = options();
    o.timings.tunnelDownGraceMs = 1000;
    CorvaneEngine& e = make(o);
    e.connect(true);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(waitUntil([&] { return e.isSystemProxyEnabled(); }, 5000));
    // Saved before the relay is destroyed: the engine keeps trying the same address, so the
    // replacement has to listen there.
    const uint16_t port = relay_->port();
    relay_.reset();
    ASSERT_TRUE(waitUntil([&] { return !e.isConnected(); }, 30000));
    // Held off is different from a disconnect: the controller still intends to use the proxies and
    // turns them on again by itself.
    ASSERT_TRUE(waitUntil([&] { return !e.isSystemProxyEnabled() && e.isProxyHeldOff(); }, 10000));
    EXPECT_TRUE(e.isConnecting());  // still trying
    relay_ = std::make_unique<RelayProcess>(port, std::vector<std::string>{kToken});
    ASSERT_TRUE(waitUntil([&] { return e.isConnected() && e.isSystemProxyEnabled(); }, 45000));
    EXPECT_FALSE(e.isProxyHeldOff());
}
