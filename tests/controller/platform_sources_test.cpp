// Network-change and wake sources, and the controller's reactions to them.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/controller/corvane_engine.h"
#include "app/controller/platform/linux/netlink_path_monitor.h"
#include "app/controller/platform/system_proxy.h"
#include "app/controller/platform/linux/linux_wake_source.h"
#include "controller_test_support.h"

using namespace corvane::app;
using namespace corvane::app::testing_support;

namespace {

// The tests feed network-change and wake sources with real kernel events, a private message bus or
// a faked clock, then check how the engine reacts to such sources. This helper runs the ip tool as
// a child process, which inherits the caller's network namespace and so changes the links the
// monitor is watching. Signals are collected in counters and lists while waitUntil runs the event
// loop that delivers them, and a further spin exposes surplus ones. The engine tests put their own
// sources in through factories in ControllerOptions.
bool ip(const QStringList& args) { return runTool("ip", args).exitCode == 0; }

}  // namespace

// Runs in a network namespace of its own (root only); ctest starts it as controller_path_monitor.
TEST(PathMonitorNetlink, KeyFollowsLinksAddressesAndRoutes) {
    if (qEnvironmentVariable("CORVANE_TEST_NETNS") != "1") GTEST_SKIP() << "runs as its own ctest entry";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // The switch must come before the monitor starts, since a netlink socket belongs to the
    // namespace it was opened in. The process stays in the new namespace afterwards, which is why
    // this test needs a process of its own.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    NetlinkPathMonitor monitor(50);
    QStringList keys;
    QObject::connect(&monitor, &PathMonitor::pathUpdated, [&](const QString& key, bool) { keys << key; });
    monitor.start();
    ASSERT_TRUE(waitUntil([&] { return !keys.isEmpty(); }, 2000));
    // A new namespace has no default route and its loopback link is down, so the key is the bare
    // prefix with no names after it.
    EXPECT_EQ(keys.last(), "unsatisfied-");

    ASSERT_TRUE(ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    // The gateway used below has to lie in this subnet, or the kernel refuses the default route as
    // unreachable.
    ASSERT_TRUE(ip({"addr", "add", "10.77.0.1/24", "dev", "v0"}));
    ASSERT_TRUE(ip({"link", "set", "v0", "up"}));
    ASSERT_TRUE(ip({"link", "set", "v1", "up"}));  // the peer gets a link-local address
    // Links that are up and have addresses are listed, but without a default route the path still
    // counts as unsatisfied.
    ASSERT_TRUE(waitUntil([&] { return keys.last() == "unsatisfied-v0,v1"; }, 3000)) << keys.join(' ').toStdString();
    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.77.0.2"}));
    // With a default route the key narrows to its interface and gateway, so v1 drops out although
    // it is still up.
    ASSERT_TRUE(waitUntil([&] { return keys.last() == "satisfied-v0>10.77.0.2"; }, 3000)) << keys.join(' ').toStdString();
    // A container's link coming and going does not change the network.
    ASSERT_TRUE(ip({"link", "add", "veth9", "type", "veth", "peer", "name", "veth9p"}));
    ASSERT_TRUE(ip({"link", "set", "veth9", "up"}));
    ASSERT_TRUE(ip({"link", "set", "veth9p", "up"}));
    // The absence of a change cannot be waited for, so the loop just runs long enough for an
    // unwanted key to arrive.
    spin(500);
    ASSERT_TRUE(ip({"link", "del", "veth9"}));
    spin(500);
    // All recorded keys are examined, because a key naming veth9 could have come and gone again
    // before the end.
    for (const QString& k : keys) {
        if (k.startsWith("satisfied-")) {
            EXPECT_EQ(k, "satisfied-v0>10.77.0.2");
        }
    }
    // Deleting one end of a veth pair removes the other end and the route through it, so the key
    // returns to its first value.
    ASSERT_TRUE(ip({"link", "del", "v0"}));
    ASSERT_TRUE(waitUntil([&] { return keys.last() == "unsatisfied-"; }, 3000)) << keys.join(' ').toStdString();
}

TEST(WakeSourceClock, AJumpOfTheBootClockIsAWake) {
    qint64 suspended = 1000;
    // The lambda reads the variable by reference, so the test can move the clock while the source
    // runs.
    LinuxWakeSource wake(50, 2000, [&] { return suspended; });
    int wakes = 0;
    QObject::connect(&wake, &WakeSource::woke, [&] { ++wakes; });
    spin(200);
    EXPECT_EQ(wakes, 0);
    // The total is now 2500, above the 2000 limit, but only 1500 of it is new. Growth since the
    // earlier reading is what counts.
    suspended += 1500;  // below the threshold: a clock hiccup, not a sleep
    spin(200);
    EXPECT_EQ(wakes, 0);
    suspended += 60000;
    ASSERT_TRUE(waitUntil([&] { return wakes == 1; }, 2000));
    // Later readings find the clock standing still at its new value, so one jump must not be
    // counted twice.
    spin(200);
    EXPECT_EQ(wakes, 1);
}

TEST(WakeSourceLogind, PrepareForSleepFalseOnAPrivateSystemBus) {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    QTemporaryDir dir;
    const QString address = "unix:path=" + dir.filePath("system_bus_socket");
    QProcess daemon;
    // The session configuration lets a client own the login1 name without a system policy file.
    // With --nofork the daemon stays the process that terminate() reaches.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--address=" + address});
    ASSERT_TRUE(daemon.waitForStarted());
    // A started process is not yet a listening one; connecting before the socket exists would
    // fail.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(dir.filePath("system_bus_socket")); }, 3000));
    {
        // The process-wide system bus may already be taken (and failed) here: a connection of our own.
        QDBusConnection systemBus = QDBusConnection::connectToBus(address, "test-system-bus");
        // The clock is constant, so it can never show a jump, and a wake counted here must come
        // from the bus signal.
        LinuxWakeSource wake(60000, 2000, [] { return qint64(0); }, nullptr, systemBus);
        // The bus does not keep signals for later subscribers, so the subscription has to exist
        // before anything is sent.
        ASSERT_TRUE(wake.listeningToLogind());
        int wakes = 0;
        QObject::connect(&wake, &WakeSource::woke, [&] { ++wakes; });

        QDBusConnection logind = QDBusConnection::connectToBus(address, "fake-logind");
        ASSERT_TRUE(logind.isConnected());
        ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
        // The login service sends true before suspending and false after resuming; both are sent
        // to show that only the second counts.
        for (bool entering : {true, false}) {
            QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                             "org.freedesktop.login1.Manager", "PrepareForSleep");
            signal << entering;
            ASSERT_TRUE(logind.send(signal));
        }
        ASSERT_TRUE(waitUntil([&] { return wakes == 1; }, 3000));
        spin(200);
        EXPECT_EQ(wakes, 1);  // going to sleep is not a wake
        QDBusConnection::disconnectFromBus("fake-logind");
        QDBusConnection::disconnectFromBus("test-system-bus");
    }
    daemon.terminate();
    daemon.waitForFinished(3000);
}

namespace {

// A path source the test drives, for the controller's side of path updates.
class ScriptedPath final : public PathMonitor {
public:
    using PathMonitor::PathMonitor;
    void start() override {}
    void update(const QString& key, bool satisfied) { emit pathUpdated(key, satisfied); }
};

}  // namespace

TEST(ControllerReactions, PathChangesRecheckTheNetwork) {
    ScriptedService service;
    ControllerOptions o = offlineOptions();
    o.apiBase = service.base();
    ScriptedPath* path = nullptr;
    // path stays null until the engine calls this factory. The parent passed in owns the object,
    // so the test keeps a plain pointer.
    o.makePathMonitor = [&](QObject* parent) { return path = new ScriptedPath(parent); };
    CorvaneEngine e(o);
    int checks = 0;
    QObject::connect(&e, &CorvaneEngine::healthCheckFinished, [&] { ++checks; });
    // Waiting for the start-up check first keeps it from being mixed up with those caused by the
    // updates.
    ASSERT_TRUE(waitUntil([&] { return checks == 1; }, 3000));  // the start-up check

    const std::pair<const char*, bool> updates[] = {
        {"satisfied-en0", true},         // first update: only recorded
        {"satisfied-en0", true},         // same key
        {"unsatisfied-", false},         // not satisfied: recorded
        {"satisfied-en0", true},         // a change: checked
        {"satisfied-en0,utun4", true},   // another change: checked
    };
    for (const auto& [key, satisfied] : updates) {
        path->update(key, satisfied);
        spin(150);
    }
    // One start-up check plus the last two updates make three. Returning to satisfied-en0 counts
    // as a change because the lost path was recorded in between.
    ASSERT_TRUE(waitUntil([&] { return checks == 3; }, 5000)) << checks;
    spin(300);
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(service.healthHits(), 3);
}

TEST(ControllerReactions, WakeWhileIdleOnlyRechecks) {
    ScriptedService service;
    ControllerOptions o = offlineOptions();
    o.apiBase = service.base();
    // Both variables are captured by reference and declared before the engine, so they outlive its
    // callbacks.
    qint64 suspended = 0;
    int reconnects = 0;
    o.engine.forceReconnect = [&] { ++reconnects; };
    o.makeWakeSource = [&](QObject* parent) { return new LinuxWakeSource(50, 2000, [&] { return suspended; }, parent); };
    CorvaneEngine e(o);
    ASSERT_TRUE(waitUntil([&] { return service.healthHits() == 1; }, 3000));
    // An hour is 3600000 ms, far beyond the 2000 limit, so the next reading reports a wake.
    suspended += 3600 * 1000;
    ASSERT_TRUE(waitUntil([&] { return service.healthHits() == 2; }, 3000));
    // A reconnect could follow the health request, so the loop runs on before the counter is read.
    spin(300);
    EXPECT_EQ(reconnects, 0);  // not connected: nothing to reconnect
}
