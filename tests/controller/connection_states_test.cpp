// The controller's states against a scripted engine that sends events when the test says, a
// proxy back-end that records its changes, and a local service: "Connected" only after the
// engine's ready event, the proxies off while the tunnel is down, and every continuation tied to
// the attempt that started it.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <condition_variable>
#include <mutex>

#include "app/controller/corvane_engine.h"
#include "app/controller/platform/credential_store.h"
#include "app/controller/platform/settings_store.h"
#include "app/controller/platform/system_proxy.h"
#include "app/controller/platform/wake_source.h"
#include "app/ui/headless_json.h"
#include "controller_test_support.h"

using namespace corvane::app;
using namespace corvane::app::testing_support;

namespace {

// An engine whose start can be held, whose result and events are the test's to choose.
class ScriptedEngine {
public:
    // Builds the table of callbacks the controller uses as its engine. The lambdas hold a bare
    // `this`, so this object must outlive any CorvaneEngine given the table. Without events,
    // setEventHandler stays empty, which is how the controller sees an engine that cannot report.
    EngineCalls calls(bool withEvents = true) {
        EngineCalls c;
        // Must run off the test's thread, since a held start blocks here until the test releases
        // it. "start" is logged on entry, so the log shows that a start was called, not that it
        // has returned.
        c.start = [this](const QString&, const QString&, uint32_t, uint16_t, uint16_t) {
            std::unique_lock lock(mu_);
            log_ << QStringLiteral("start");
            ++waitingStarts_;
            cv_.notify_all();
            // Passes at once unless hold() was called. Releases are counted, so one given before
            // the start arrives is not lost.
            cv_.wait(lock, [&] { return held_ == 0 || released_ > 0; });
            // Uses up one release, so the next held start has to wait for its own.
            if (held_ > 0) --released_;
            --waitingStarts_;
            const QList<QByteArray> during = duringStart_;
            const int32_t result = result_;
            // The result and events are copied under the lock and sent without it: a handler that
            // called back into stop or statsJson would otherwise deadlock on mu_. Sending before
            // the return lets the reason for a failure arrive ahead of the error code.
            lock.unlock();
            for (const QByteArray& e : during) send(e);
            return result;
        };
        c.stop = [this] {
            std::lock_guard lock(mu_);
            log_ << QStringLiteral("stop");
        };
        c.forceReconnect = [this] {
            std::lock_guard lock(mu_);
            log_ << QStringLiteral("reconnect");
        };
        // The server text is pasted into the JSON without escaping, so setActiveServer must be
        // given a plain host:port.
        c.statsJson = [this] {
            std::lock_guard lock(mu_);
            return std::optional<QByteArray>(
                R"({"transport":"tcp-striped","active_server":")" + activeServer_ +
                R"(","target_carriers":2,"warm_carriers":1,)"
                R"("avg_rtt_ms":5,"total_streams":0,"tx_bytes":0,"rx_bytes":0,"blocked_trackers":0})");
        };
        c.benchJson = [](const QString&) { return std::optional<QByteArray>(); };
        if (withEvents)
            c.setEventHandler = [this](std::function<void(const QByteArray&)> fn) {
                // Uses the handler's own mutex, so installing a new handler waits until a running
                // send has finished with the old one.
                std::lock_guard lock(handlerMu_);
                handler_ = std::move(fn);
                return true;
            };
        return c;
    }
    // Starts wait until released, one release per start.
    void hold() { std::lock_guard l(mu_); held_ = 1; }
    void releaseOne() { std::lock_guard l(mu_); ++released_; cv_.notify_all(); }
    // Call this before connecting: a start reads both values at the moment it is let through.
    void setResult(int32_t r, QList<QByteArray> eventsDuringStart = {}) {
        std::lock_guard l(mu_);
        result_ = r;
        duringStart_ = std::move(eventsDuringStart);
    }
    void setActiveServer(const QByteArray& hostPort) { std::lock_guard l(mu_); activeServer_ = hostPort; }
    int waitingStarts() { std::lock_guard l(mu_); return waitingStarts_; }
    QStringList log() { std::lock_guard l(mu_); return log_; }
    // As the engine's thread would.
    void send(const QByteArray& json) {
        // Held while the handler runs, so the handler must not replace itself or send another
        // event from inside the call; the mutex is not recursive.
        std::lock_guard lock(handlerMu_);
        if (handler_) handler_(json);
    }

private:
    // mu_ guards the script and the log, handlerMu_ just the handler. They are separate so that
    // engine calls still work while an event is being delivered.
    std::mutex mu_, handlerMu_;
    std::condition_variable cv_;
    int held_ = 0, released_ = 0, waitingStarts_ = 0;
    // 0 is a successful start; the failure cases use negative codes.
    int32_t result_ = 0;
    QList<QByteArray> duringStart_;
    // The same address as in kReady and in the custom server that make() sets.
    QByteArray activeServer_ = "127.0.0.1:1";
    QStringList log_;
    std::function<void(const QByteArray&)> handler_;
};

// A proxy back-end that records each change, can be slow, and can fail to confirm.
class RecordingProxy final : public SystemProxy {
public:
    QString name() const override { return QStringLiteral("recording"); }
    // Switching on succeeds if `confirms` is set; switching off always succeeds. The change is
    // recorded either way, so a failed enable still shows as true in the list.
    bool apply(bool enabled, quint16, quint16, const QStringList&) override {
        // Sleeps before taking the lock, so the test can keep reading the record, and a slow
        // change appears in it only when it completes.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        std::lock_guard l(mu);
        changes << enabled;
        on = enabled && confirms;
        return !enabled || confirms;
    }
    // Ignores the ports and reports the state left by the last change.
    bool pointsAt(quint16, quint16) override { std::lock_guard l(mu); return on; }
    QList<bool> recorded() { std::lock_guard l(mu); return changes; }
    // Atomic because tests set this and `confirms` without taking mu.
    std::atomic<int> delayMs{0};
    std::atomic<bool> confirms{true};
    std::mutex mu;
    QList<bool> changes;
    bool on = false;
};

class TestWake final : public WakeSource {
public:
    using WakeSource::WakeSource;
    void fire() { emit woke(); }
};

const QByteArray kReady = R"({"event":"ready","tier":"tcp-striped","relay":"127.0.0.1:1"})";
const QByteArray kReconnecting = R"({"event":"reconnecting","tier":"tcp-striped","reason":"relay closed"})";

class ConnectionStates : public ::testing::Test {
protected:
    std::unique_ptr<CorvaneEngine> make(bool withEvents = true, std::shared_ptr<SettingsStore> settings = nullptr) {
        ControllerOptions o = offlineOptions();
        o.settings = std::move(settings);
        o.apiBase = service_.base();
        o.engine = engine_->calls(withEvents);
        o.systemProxy = proxy_;
        // Short enough to wait out in a test; the 900 ms wait of the kill switch case depends on
        // being longer than this.
        o.timings.tunnelDownGraceMs = 400;
        // wake_ is a bare pointer to an object handed to the controller with a parent, so use it
        // only while that controller lives.
        o.makeWakeSource = [this](QObject* parent) { return wake_ = new TestWake(parent); };
        auto e = std::make_unique<CorvaneEngine>(std::move(o));
        e->setAccessToken(QStringLiteral("scripted-token"));
        e->setSelectedPopId(QStringLiteral("custom"));
        e->setCustomServer(QStringLiteral("127.0.0.1:1"));
        return e;
    }
    // Waits for the proxies as well as the connection. Tests in which the proxies should stay off
    // send kReady themselves, since this would time out for them.
    bool ready(CorvaneEngine& e) {
        engine_->send(kReady);
        return waitUntil([&] { return e.isConnected() && e.isSystemProxyEnabled(); }, 5000);
    }
    ScriptedService service_;
    // Declared in the fixture so that it outlives the controller a test body holds. Tests that
    // replace it destroy the old controller first.
    std::unique_ptr<ScriptedEngine> engine_ = std::make_unique<ScriptedEngine>();
    std::shared_ptr<RecordingProxy> proxy_ = std::make_shared<RecordingProxy>();
    TestWake* wake_ = nullptr;
};

TEST_F(ConnectionStates, ConnectedOnlyAfterTheEngineSaysTrafficFlows) {
    auto e = make();
    e->connect(true);
    // The log entry is written on entry to the start, so a match means the engine was really asked
    // to run.
    ASSERT_TRUE(waitUntil([&] { return engine_->log() == QStringList{"start"}; }, 5000));
    spin(300);  // the start has returned 0: still connecting, nothing routed to us
    EXPECT_TRUE(e->isConnecting());
    EXPECT_FALSE(e->isConnected());
    EXPECT_TRUE(proxy_->recorded().isEmpty());
    // Compares the whole document, so `tier` must be null, not absent, until the ready event.
    EXPECT_EQ(headlessStateJson(*e), R"({"error":null,"state":"connecting","system_proxy":"off","tier":null})");
    ASSERT_TRUE(ready(*e));
    EXPECT_FALSE(e->isConnecting());
    EXPECT_EQ(e->tier(), "tcp-striped");
    EXPECT_EQ(headlessStateJson(*e), R"({"error":null,"state":"connected","system_proxy":"on","tier":"tcp-striped"})");
}

// With no event handler to wait on, a start result of 0 has to be enough for both the connection
// and the proxies.
TEST_F(ConnectionStates, EngineWithoutEventsIsTakenAtItsStartResult) {
    auto e = make(false);
    e->connect(true);
    ASSERT_TRUE(waitUntil([&] { return e->isConnected() && e->isSystemProxyEnabled(); }, 5000));
}

// Failures the engine reports end in their own state, never "Connected", proxies untouched.
TEST_F(ConnectionStates, FailuresHaveTheirOwnStates) {
    // `during` events arrive before the start returns, `after` events once it has. A refused token
    // follows a successful start, while a taken port is reported first and then confirmed by -2.
    // The -1 case has no event, so its message can carry just the number.
    struct Case {
        const char* name;
        int32_t result;
        QList<QByteArray> during, after;
        ConnectionError error;
        QString message;
    } cases[] = {
        {"token refused", 0, {}, {R"({"event":"auth_refused","relay":"127.0.0.1:1"})"}, ConnectionError::tokenRefused,
         "The relay did not accept your access token. Check it in Settings"},
        {"port in use", -2, {R"({"event":"listen_failed","port":1080,"error":"Address already in use"})"}, {},
         ConnectionError::portInUse, "Port 1080 is in use by another program"},
        {"other start failure", -1, {}, {}, ConnectionError::startFailed, "Could not start engine (error -1)"},
        {"no token", 0, {}, {}, ConnectionError::noToken, "Enter your access token in Settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine gives each case an empty log. It must be replaced before make(), which
        // captures it. proxy_ is shared by all cases, so a single enable in one of them fails the
        // check below.
        engine_ = std::make_unique<ScriptedEngine>();
        auto e = make();
        engine_->setResult(c.result, c.during);
        if (c.error == ConnectionError::noToken) e->setAccessToken(QString());
        e->connect(true);
        // Without a token no start is expected, so waiting for one would run into the timeout.
        if (c.error != ConnectionError::noToken) {
            ASSERT_TRUE(waitUntil([&] { return engine_->log().contains("start"); }, 5000));
        }
        // Gives the start's return time to reach the controller before the later event is sent.
        spin(100);
        for (const QByteArray& ev : c.after) engine_->send(ev);
        ASSERT_TRUE(waitUntil([&] { return e->connectionError() == c.error; }, 5000));
        EXPECT_FALSE(e->isConnected());
        EXPECT_FALSE(e->isConnecting());
        EXPECT_EQ(e->errorMessage().value_or(""), c.message);
        EXPECT_FALSE(proxy_->recorded().contains(true));
        EXPECT_EQ(QString::fromUtf8(headlessStateJson(*e)).contains(connectionErrorCode(c.error)), true);
        // Destroys the controller before the next round replaces the engine its callbacks point
        // into.
        e.reset();
    }
}

// A keyring locked at login: said, asked again, and the token taken once it answers.
TEST(TokenFromTheStore, ATimedOutStoreIsAskedAgain) {
    struct SlowStore final : CredentialStore {
        std::atomic<int> reads{0};
        CredentialRead read() override {
            // Reads one and two time out and the third finds the token, so a single retry is not
            // enough to pass.
            return ++reads < 3 ? CredentialRead{CredentialRead::Status::timedOut, {}}
                               : CredentialRead{CredentialRead::Status::found, QStringLiteral("from-the-keyring")};
        }
        bool write(const QString&, QString*) override { return true; }
    };
    auto store = std::make_shared<SlowStore>();
    ControllerOptions o = offlineOptions();
    o.credentials = store;
    o.timings.tokenRetryMs = 50;
    CorvaneEngine e(std::move(o));
    // Checked right after construction with no waiting, so the first read has to happen inside the
    // constructor.
    EXPECT_TRUE(e.errorMessage().value_or("").contains("keyring did not answer"));
    EXPECT_TRUE(e.accessToken().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return e.accessToken() == "from-the-keyring"; }, 5000));
    EXPECT_FALSE(e.errorMessage());
    // The constructor's read plus two retries, and no further read by the time the token is in
    // place.
    EXPECT_EQ(store->reads, 3);
}

// No relay list from the service and none built in: said, and no engine start.
TEST_F(ConnectionStates, NoRelayToUseIsSaid) {
    // An error status with an empty object gives the controller no list, and "auto" below leaves
    // it no fixed relay to fall back on.
    service_.setPops(503, "{}");
    auto e = make();
    e->setSelectedPopId(QStringLiteral("auto"));
    e->connect(true);
    ASSERT_TRUE(waitUntil([&] { return e->connectionError() == ConnectionError::noRelay; }, 5000));
    EXPECT_FALSE(e->isConnecting());
    // An empty log means that neither a start nor a stop reached the engine.
    EXPECT_TRUE(engine_->log().isEmpty());
}

// The last list the service gave is kept on disk and used when the service cannot be reached.
TEST_F(ConnectionStates, TheLastRelayListIsUsedWhileTheServiceIsDown) {
    QTemporaryDir dir;
    const QString file = dir.filePath("settings.conf");
    const QList<PopPreset> served = {{"fra", "Frankfurt", "Europe", "relay-fra.example:8443"}};
    service_.setPops(200, encodePopsResponse(served).toStdString());
    {
        // The inner scope destroys this controller and its store, so the second one can get the
        // list solely from the file.
        auto e = make(true, std::make_shared<QSettingsStore>(file));
        e->setSelectedPopId(QStringLiteral("auto"));
        e->connect(true);
        ASSERT_TRUE(waitUntil([&] { return engine_->log() == QStringList{"start"}; }, 5000));
        EXPECT_EQ(e->globalPops(), served);
        e->disconnect(false);
    }
    service_.setPops(503, "{}");
    auto e = make(true, std::make_shared<QSettingsStore>(file));
    // Read straight after construction, before connecting, so the saved list must be loaded up
    // front.
    EXPECT_EQ(e->globalPops(), served);
    e->setSelectedPopId(QStringLiteral("auto"));
    e->connect(true);
    // Both controllers use the same engine_, so its log also holds the first session's start; the
    // second makes it 2.
    ASSERT_TRUE(waitUntil([&] { return engine_->log().count("start") == 2; }, 5000)) << engine_->log().join(' ').toStdString();
    EXPECT_EQ(e->connectionError(), ConnectionError::none);
}

TEST_F(ConnectionStates, UnreachableRelayIsShownWhileTheEngineKeepsTrying) {
    auto e = make();
    e->connect(true);
    ASSERT_TRUE(waitUntil([&] { return engine_->log() == QStringList{"start"}; }, 5000));
    engine_->send(R"({"event":"relay_unreachable","relay":"127.0.0.1:1","error":"refused\u001b[2J"})");
    ASSERT_TRUE(waitUntil([&] { return e->connectionError() == ConnectionError::relayUnreachable; }, 5000));
    // The error is shown beside the connecting state and does not end the attempt, which is why a
    // later ready event can still complete it.
    EXPECT_TRUE(e->isConnecting());
    EXPECT_FALSE(e->isConnected());
    EXPECT_EQ(e->statusNote(), "Can't reach a relay");
    ASSERT_TRUE(ready(*e));
    EXPECT_EQ(e->connectionError(), ConnectionError::none);
}

// Something posing as the relay is its own error, not "can't reach": shown, and cleared once
// the real relay answers.
TEST_F(ConnectionStates, AnImpostorRelayIsSaidAsSuch) {
    auto e = make();
    e->connect(true);
    ASSERT_TRUE(waitUntil([&] { return engine_->log() == QStringList{"start"}; }, 5000));
    engine_->send(R"({"event":"relay_impostor","relay":"127.0.0.1:1"})");
    ASSERT_TRUE(waitUntil([&] { return e->connectionError() == ConnectionError::relayImpostor; }, 5000));
    // As with an unreachable relay, the attempt goes on; the difference lies in the error, the
    // note and the message.
    EXPECT_TRUE(e->isConnecting());
    EXPECT_FALSE(e->isConnected());
    EXPECT_EQ(e->statusNote(), "Relay not verified");
    EXPECT_TRUE(e->errorMessage().value_or("").contains("could not prove it is ours"));
    EXPECT_EQ(QString::fromUtf8(connectionErrorCode(e->connectionError())), "relay_impostor");
    ASSERT_TRUE(ready(*e));
    EXPECT_EQ(e->connectionError(), ConnectionError::none);
}

// A relay outage mid-session: after the grace the proxies are off so programs go direct, and on
// again when the tunnel is back; with the kill switch they stay on throughout.
TEST_F(ConnectionStates, ProxiesFollowTheTunnelThroughAnOutage) {
    for (const bool killSwitch : {false, true}) {
        SCOPED_TRACE(killSwitch ? "kill switch" : "default");
        // A new recorder for each round, because the exact list of changes is compared at the end.
        proxy_ = std::make_shared<RecordingProxy>();
        engine_ = std::make_unique<ScriptedEngine>();
        auto e = make();
        e->setKeepProxyWhenDown(killSwitch);
        e->connect(true);
        ASSERT_TRUE(waitUntil([&] { return engine_->log().size() == 1; }, 5000));
        ASSERT_TRUE(ready(*e));
        engine_->send(kReconnecting);
        ASSERT_TRUE(waitUntil([&] { return e->isReconnecting(); }, 5000));
        EXPECT_FALSE(e->isConnected());
        EXPECT_TRUE(e->isConnecting());
        if (killSwitch) {
            // More than twice the 400 ms grace. A fixed wait is needed since nothing happening
            // cannot be waited for.
            spin(900);
            EXPECT_TRUE(e->isSystemProxyEnabled());
            EXPECT_FALSE(e->isProxyHeldOff());
        } else {
            ASSERT_TRUE(waitUntil([&] { return !e->isSystemProxyEnabled() && e->isProxyHeldOff(); }, 5000));
            EXPECT_EQ(e->statusNote(), "Tunnel down: programs go direct until it is back");
        }
        ASSERT_TRUE(ready(*e));
        EXPECT_FALSE(e->isProxyHeldOff());
        // With the kill switch the proxies are set once and not touched again by the outage or the
        // recovery. By default they go on, off after the grace, and on again.
        EXPECT_EQ(proxy_->recorded(), (killSwitch ? QList<bool>{true} : QList<bool>{true, false, true}));
        e->disconnect(false);
        // Switching off finishes after disconnect returns, hence the wait. It applies with the
        // kill switch too, which covers an outage and not a disconnect by the user.
        ASSERT_TRUE(waitUntil([&] { return proxy_->recorded().last() == false; }, 5000));
        e.reset();
    }
}

// "Reset Wi-Fi proxy" while connected: off, said in the panel's terms, and a later reconnect
// of the tunnel does not turn it back on behind the user's back.
TEST_F(ConnectionStates, ResetProxyHoldsThroughAReconnect) {
    auto e = make();
    e->connect(true);
    ASSERT_TRUE(waitUntil([&] { return engine_->log().size() == 1; }, 5000));
    ASSERT_TRUE(ready(*e));
    e->restoreGroundWiFi();
    ASSERT_TRUE(waitUntil([&] { return !e->isSystemProxyEnabled(); }, 5000));
    // The reset touches the proxies alone; the tunnel stays up.
    EXPECT_TRUE(e->isConnected());
    EXPECT_TRUE(headlessStateJson(*e).contains(R"("state":"connected","system_proxy":"off")"));
    engine_->send(kReconnecting);
    ASSERT_TRUE(waitUntil([&] { return e->isReconnecting(); }, 5000));
    // Sent directly, because ready() would wait for proxies that must stay off.
    engine_->send(kReady);
    ASSERT_TRUE(waitUntil([&] { return e->isConnected(); }, 5000));
    // Leaves time for an unwanted enable to happen; the record below would then have a third
    // entry.
    spin(300);
    EXPECT_FALSE(e->isSystemProxyEnabled());
    EXPECT_EQ(proxy_->recorded(), (QList<bool>{true, false}));
}

TEST_F(ConnectionStates, ProxyThatCouldNotBeSetIsAnErrorNotOn) {
    proxy_->confirms = false;
    auto e = make();
    e->connect(true);
    ASSERT_TRUE(waitUntil([&] { return engine_->log().size() == 1; }, 5000));
    // Not ready(), which would wait for proxies that cannot come on here.
    engine_->send(kReady);
    ASSERT_TRUE(waitUntil([&] { return e->connectionError() == ConnectionError::proxyNotSet; }, 5000));
    EXPECT_TRUE(e->isConnected());  // the tunnel works; programs are just not sent to it
    EXPECT_FALSE(e->isSystemProxyEnabled());
    // notSet is a state of its own, so a failed enable can be told from proxies that are simply
    // off.
    EXPECT_EQ(e->systemProxyState(), ProxyGuard::State::notSet);
    EXPECT_TRUE(headlessStateJson(*e).contains(R"("system_proxy":"not_set")"));
}

// Cancel while fetching relays or while the engine starts, then connect again: the first
// attempt's result must not count for the second, and its cancel must not stop the second.
TEST_F(ConnectionStates, CancelThenConnectAgainAtEachStep) {
    for (const bool duringStart : {false, true}) {
        SCOPED_TRACE(duringStart ? "cancel while the engine starts" : "cancel while fetching relays");
        // Held before connecting, so a start blocks until released and the test decides when each
        // attempt gets its result.
        engine_->hold();
        auto e = make();
        e->setSelectedPopId(QStringLiteral("auto"));
        // The 600 ms delay keeps the list request open, so the cancel lands in the fetch. For the
        // other case the list comes at once and the held start is where the attempt waits.
        service_.setPops(200, R"({"pops":[{"id":"a","label":"A","region":"R","host":"127.0.0.1:1"}]})",
                         duringStart ? 0 : 600);
        e->connect(true);
        if (duringStart) {
            // One waiting start means that the attempt is blocked inside the engine before it is
            // cancelled.
            ASSERT_TRUE(waitUntil([&] { return engine_->waitingStarts() == 1; }, 5000));
        }
        e->toggleConnection();  // cancel
        EXPECT_FALSE(e->isConnecting());
        e->connect(true);
        ASSERT_TRUE(e->isConnecting());
        if (duringStart) engine_->releaseOne();  // the cancelled start returns 0 now
        ASSERT_TRUE(waitUntil([&] { return engine_->waitingStarts() == 1; }, 5000));
        engine_->releaseOne();
        // The last entry being "start" with none waiting means that the second start was let
        // through and no stop came after it.
        ASSERT_TRUE(waitUntil([&] { return engine_->log().endsWith("start") && engine_->waitingStarts() == 0; }, 5000));
        spin(300);
        // Two starts have returned 0 by now in the second round, yet neither counts as connected
        // without the ready event.
        EXPECT_TRUE(e->isConnecting());
        EXPECT_FALSE(e->isConnected());
        ASSERT_TRUE(ready(*e));
        // Time for a late stop from the cancelled attempt to show up as the last log entry.
        spin(300);
        // The engine left running is the second attempt's: nothing stopped it after its start.
        EXPECT_EQ(engine_->log().last(), "start");
        EXPECT_TRUE(e->isConnected());
        e->disconnect(false);
        e.reset();
        engine_ = std::make_unique<ScriptedEngine>();
    }
}

TEST_F(ConnectionStates, DisconnectWhileTheProxyIsBeingEnabledLeavesItOff) {
    auto e = make();
    e->connect(true);
    ASSERT_TRUE(waitUntil([&] { return engine_->log().size() == 1; }, 5000));
    // Slows the enable so that the connection is reported while the proxy change is still running.
    proxy_->delayMs = 400;
    engine_->send(kReady);
    ASSERT_TRUE(waitUntil([&] { return e->isConnected(); }, 5000));
    e->disconnect(false);  // the enable is still running
    // The enable is not cut short: it completes, and the disable must follow it. The opposite
    // order would leave the proxies on after a disconnect.
    ASSERT_TRUE(waitUntil([&] { return proxy_->recorded().size() == 2; }, 5000));
    spin(200);
    EXPECT_EQ(proxy_->recorded(), (QList<bool>{true, false}));
    EXPECT_FALSE(e->isSystemProxyEnabled());
    EXPECT_FALSE(proxy_->pointsAt(0, 0));
}

TEST_F(ConnectionStates, OneWakeReportedTwiceReconnectsOnce) {
    auto e = make();
    e->connect(true);
    ASSERT_TRUE(waitUntil([&] { return engine_->log().size() == 1; }, 5000));
    ASSERT_TRUE(ready(*e));
    // Filled in by makeWakeSource, so null would mean that the controller never asked for a wake
    // source.
    ASSERT_NE(wake_, nullptr);
    wake_->fire();  // logind
    wake_->fire();  // the clock-jump check, for the same wake
    ASSERT_TRUE(waitUntil([&] { return engine_->log().contains("reconnect"); }, 5000));
    // The count can be trusted only after a second reconnect has had time to arrive; the wait
    // above ends at the first.
    spin(500);
    EXPECT_EQ(engine_->log().count("reconnect"), 1);
}

// The service's address silent while the relay answers directly: the Wi-Fi works, so the sample
// is not a failure of the Wi-Fi; with the relay silent too, it is.
TEST_F(ConnectionStates, ServiceDownIsNotWiFiDown) {
    for (const bool relayAnswers : {true, false}) {
        SCOPED_TRACE(relayAnswers ? "relay answers" : "nothing answers");
        QTcpServer relay;
        ASSERT_TRUE(relay.listen(QHostAddress::LocalHost));
        const QByteArray address = "127.0.0.1:" + QByteArray::number(relay.serverPort());
        // The port was read first, so the address stays well formed but nothing listens there any
        // more.
        if (!relayAnswers) relay.close();
        engine_ = std::make_unique<ScriptedEngine>();
        engine_->setActiveServer(address);
        // Built by hand because make() points the controller at service_, which does answer.
        ControllerOptions o = offlineOptions();  // the service on a closed port
        o.engine = engine_->calls();
        o.systemProxy = proxy_;
        o.socksPort = o.httpPort = 9;  // the tunnel probe fails at once too
        CorvaneEngine e(std::move(o));
        e.setAccessToken(QStringLiteral("scripted-token"));
        e.setSelectedPopId(QStringLiteral("custom"));
        e.setCustomServer(QString::fromLatin1(address));
        e.connect(true);
        ASSERT_TRUE(waitUntil([&] { return engine_->log().size() == 1; }, 5000));
        engine_->send(kReady);
        // Waiting for the stats as well makes sure that the controller knows this round's relay
        // address before it samples.
        ASSERT_TRUE(waitUntil([&] { return e.isConnected() && e.stats().active_server == address; }, 5000));
        bool finished = false;
        // Connected before the sample is started, so a quick finish is not missed.
        QObject::connect(&e, &CorvaneEngine::sampleFinished, [&] { finished = true; });
        e.samplePerformanceNow();
        ASSERT_TRUE(waitUntil([&] { return finished; }, 15000));
        // If the relay answers, the service is marked unreachable and no sample is stored. If
        // nothing answers, one sample is stored and the service flag stays clear.
        EXPECT_EQ(e.isServiceUnreachable(), relayAnswers);
        EXPECT_EQ(e.perfSamples().size(), relayAnswers ? 0 : 1);
        e.disconnect(false);
    }
}

}  // namespace
