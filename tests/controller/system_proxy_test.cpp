// Desktop proxy back-ends against real tools: a recording networksetup stand-in and gsettings
// with its keyfile back-end in a private config folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <functional>

#include "app/controller/platform/linux/desktop_proxy.h"
#include "app/controller/platform/macos/networksetup_proxy.h"

using namespace corvane::app;

// A line starting with "*" is a disabled service, and the "An asterisk" line is a heading. The
// name comes back trimmed but otherwise as printed: "  AirPort  " gives "AirPort", and "my WLAN
// card" is returned whole. Empty output gives "Wi-Fi".
TEST(NetworkSetup, PicksTheWiFiService) {
    struct Case { const char* name; const char* out; const char* want; };
    const Case cases[] = {
        {"plain", "An asterisk (*) denotes that a network service is disabled.\nEthernet\n*Thunderbolt Bridge\nWi-Fi\n",
         "Wi-Fi"},
        {"airport", "An asterisk (*) denotes ...\nUSB 10/100/1000 LAN\n  AirPort  \n", "AirPort"},
        {"wlan lower case", "Ethernet\nmy WLAN card\n", "my WLAN card"},
        {"only disabled", "An asterisk (*) denotes ...\n*Wi-Fi\n", "Wi-Fi"},
        {"nothing", "", "Wi-Fi"},
    };
    for (const auto& c : cases) EXPECT_EQ(pickWiFiServiceName(c.out), QString::fromUtf8(c.want)) << c.name;
}

namespace {

// A stand-in tool that lists services and records every argument list, one line per call.
QString writeRecordingTool(const QTemporaryDir& dir) {
    // The script finds its own folder through $0, so it has to be started by this full path for
    // "calls" to land next to it.
    const QString path = dir.filePath("networksetup");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n"
            "if [ \"$1\" = -listallnetworkservices ]; then\n"
            "  printf 'An asterisk (*) denotes that a network service is disabled.\\nEthernet\\nWi-Fi\\n'; exit 0\n"
            "fi\n"
            "printf '%s|' \"$@\" >> \"$(dirname \"$0\")/calls\"; echo >> \"$(dirname \"$0\")/calls\"\n");
    // Closed before it is run: the text must be flushed, and Linux refuses to execute a file that
    // is still open for writing.
    f.close();
    // setPermissions replaces the whole set, so reading is named as well; the shell has to read
    // the script it runs.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Returns one entry per recorded command, oldest first. Skipping empty parts drops the piece after
// the last newline, which would otherwise add an empty entry.
QStringList recordedCalls(const QTemporaryDir& dir) {
    QFile f(dir.filePath("calls"));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

TEST(NetworkSetup, EnableAndDisableSequences) {
    QTemporaryDir dir;
    NetworkSetupProxy proxy(writeRecordingTool(dir));
    // The empty host must be left out: in the expected list relay.example is followed directly by
    // api.example, with no "||" between them.
    ASSERT_TRUE(proxy.apply(true, 1080, 8080, {"relay.example", "", "api.example"}));
    // The tool appends, so this call adds to the same record. The ports passed here do not appear
    // in any of the switch-off commands.
    ASSERT_TRUE(proxy.apply(false, 1080, 8080, {}));
    // Order is part of the check. When turning on, the bypass list goes first and each proxy gets
    // its address before its state is set to on. SOCKS takes the first port, and both web proxies
    // take the second. When turning off, the three states go first and the bypass list then
    // shrinks to two local entries.
    const QStringList want = {
        "-setproxybypassdomains|Wi-Fi|127.0.0.1|localhost|*.local|169.254/16|172.19.248.0/23|10.0.0.0/8|relay.example|"
        "api.example|",
        "-setsocksfirewallproxy|Wi-Fi|127.0.0.1|1080|",
        "-setsocksfirewallproxystate|Wi-Fi|on|",
        "-setwebproxy|Wi-Fi|127.0.0.1|8080|",
        "-setwebproxystate|Wi-Fi|on|",
        "-setsecurewebproxy|Wi-Fi|127.0.0.1|8080|",
        "-setsecurewebproxystate|Wi-Fi|on|",
        "-setsocksfirewallproxystate|Wi-Fi|off|",
        "-setwebproxystate|Wi-Fi|off|",
        "-setsecurewebproxystate|Wi-Fi|off|",
        "-setproxybypassdomains|Wi-Fi|*.local|169.254/16|",
    };
    EXPECT_EQ(recordedCalls(dir), want);
}

// A missing tool counts as nothing to do, so apply() returns true although no proxy was set. Only
// pointsAt() tells a caller whether the settings are in force.
TEST(NetworkSetup, MissingToolIsSkipped) {
    NetworkSetupProxy proxy("/nonexistent/networksetup");
    EXPECT_EQ(proxy.detectWiFiServiceName(), "Wi-Fi");
    EXPECT_TRUE(proxy.apply(true, 1080, 8080, {}));
    EXPECT_FALSE(proxy.pointsAt(1080, 8080));
}

TEST(GnomeProxySettings, WrittenReadBackAndTurnedOff) {
    const QString gsettings = QStandardPaths::findExecutable("gsettings");
    if (gsettings.isEmpty()) GTEST_SKIP() << "gsettings not installed";
    QTemporaryDir home;
    // gsettings runs as a child process and inherits both variables, so they are set before the
    // first call. With them it works on a keyfile in the temporary folder and leaves the desktop's
    // own settings alone.
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    GnomeProxy proxy(gsettings, home.filePath("record.json"));
    ASSERT_TRUE(proxy.available());
    EXPECT_FALSE(proxy.pointsAt(1080, 8080));

    // A host from the service's relay list may hold anything; it must stay one quoted element.
    ASSERT_TRUE(proxy.apply(true, 1080, 8080, {"relay.example", "evil', 'x"}));
    EXPECT_TRUE(proxy.pointsAt(1080, 8080));
    // The same host with other ports does not count as ours.
    EXPECT_FALSE(proxy.pointsAt(1081, 8081));
    // The output is GVariant text with a newline at its end. Strings keep their quotes after
    // trimming, numbers have none: 'manual' but 1080.
    const auto get = [&](const char* schema, const char* key) {
        return QString::fromUtf8(runTool(gsettings, {"get", schema, key}).out).trimmed();
    };
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1080");
    EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "8080");
    const QString ignore = get("org.gnome.system.proxy", "ignore-hosts");
    // The fixed local entries come before the hosts passed in. The link-local range is written in
    // full here, unlike the 169.254/16 form given to networksetup.
    EXPECT_TRUE(ignore.startsWith("['127.0.0.1', 'localhost', '*.local', '169.254.0.0/16'")) << ignore.toStdString();
    EXPECT_TRUE(ignore.contains("'relay.example'")) << ignore.toStdString();
    // GVariant text may hold a single quote either inside double quotes or escaped, so both
    // spellings pass. Without quoting, the host would have split into two elements, evil and x.
    EXPECT_TRUE(ignore.contains("\"evil', 'x\"") || ignore.contains("'evil\\', \\'x'")) << ignore.toStdString();

    ASSERT_TRUE(proxy.apply(false, 1080, 8080, {}));
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_FALSE(proxy.pointsAt(1080, 8080));
    // Shows that the writes went to the private folder, without which the checks above would have
    // read some other back-end.
    EXPECT_TRUE(QFile::exists(home.filePath("glib-2.0/settings/keyfile")));
    qunsetenv("GSETTINGS_BACKEND");
    qunsetenv("XDG_CONFIG_HOME");
}

TEST(GnomeProxySettings, GVariantQuoting) {
    EXPECT_EQ(gvariantStringArray({}), "[]");
    // Without the C++ escapes the expected text is ['a', 'it\'s', 'back\\slash']: both the quote
    // and the backslash get a backslash in front.
    EXPECT_EQ(gvariantStringArray({"a", "it's", "back\\slash"}), "['a', 'it\\'s', 'back\\\\slash']");
}

// A private gsettings (keyfile back-end in a temporary config folder) holding the user's own setup.
class GnomeUserSettings : public ::testing::Test {
public:
    // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
    // check of their own.
    void SetUp() override {
        gsettings_ = QStandardPaths::findExecutable("gsettings");
        if (gsettings_.isEmpty()) GTEST_SKIP() << "gsettings not installed";
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", home_.path().toUtf8());
    }
    void TearDown() override {
        qunsetenv("GSETTINGS_BACKEND");
        qunsetenv("XDG_CONFIG_HOME");
    }
    // Values are GVariant text: strings bring their own single quotes, as in "'auto'", and numbers
    // do not. A failed ASSERT leaves only this helper, and the calling test goes on.
    void set(const QString& schema, const QString& key, const QString& value) {
        ASSERT_EQ(runTool(gsettings_, {"set", schema, key, value}).exitCode, 0);
    }
    // Every key of the proxy schemas, as gsettings prints them.
    QString snapshot() {
        // The schemas are read in a fixed order, so two snapshots can be compared as plain text.
        QString all;
        for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                                   "org.gnome.system.proxy.socks", "org.gnome.system.proxy.ftp"})
            all += QString::fromUtf8(runTool(gsettings_, {"list-recursively", schema}).out);
        return all;
    }
    // Each call gives a new object on the same record file. What one object leaves on disk is
    // found by the next, which is how the tests play a later run of the program.
    GnomeProxy proxy() { return GnomeProxy(gsettings_, home_.filePath("state/record.json")); }
    QString gsettings_;
    QTemporaryDir home_;
};

// The user's PAC setup and their company proxy come back exactly, after a disconnect and after a
// crash (the record left on disk by a run that never turned the proxies off).
TEST_F(GnomeUserSettings, TheUsersOwnSetupSurvives) {
    // The second setup is applied on top of the first, whose PAC address stays in place. That does
    // no harm, since the snapshot to compare with is taken after each setup.
    const std::function<void(GnomeUserSettings&)> setups[] = {
        [](GnomeUserSettings& t) {
            t.set("org.gnome.system.proxy", "mode", "'auto'");
            t.set("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.test/proxy.pac'");
        },
        [](GnomeUserSettings& t) {
            t.set("org.gnome.system.proxy.http", "host", "'proxy.corp.test'");
            t.set("org.gnome.system.proxy.http", "port", "3128");
            t.set("org.gnome.system.proxy.https", "host", "'proxy.corp.test'");
            t.set("org.gnome.system.proxy.https", "port", "3128");
            t.set("org.gnome.system.proxy", "ignore-hosts", "['localhost', 'intranet.corp.test']");
            t.set("org.gnome.system.proxy", "mode", "'manual'");
        },
    };
    for (const auto& setup : setups) {
        setup(*this);
        const QString before = snapshot();
        // The crash pass starts from the state that the disconnect pass restored, so both endings
        // are held against the same snapshot.
        for (const bool crash : {false, true}) {
            SCOPED_TRACE(crash ? "crash" : "disconnect");
            {
                GnomeProxy p = proxy();
                ASSERT_TRUE(p.apply(true, 1080, 8080, {"relay.test"}));
                ASSERT_TRUE(p.pointsAt(1080, 8080));
                ASSERT_TRUE(p.apply(true, 1080, 8080, {"relay.test"}));  // on again: still the user's values saved
                // In the crash pass the object goes away with the proxies still on. Recovery below
                // is expected to find work, so destroying a GnomeProxy must not turn them off.
                if (!crash) {
                    ASSERT_TRUE(p.apply(false, 1080, 8080, {}));
                }
            }
            if (crash) {
                // A new object learns the user's values from the record alone. It returns true
                // when it has put something back, and a second call returns false because the
                // record is used up.
                EXPECT_TRUE(proxy().recoverAfterCrash(1080, 8080));
            }
            EXPECT_EQ(snapshot(), before);
            EXPECT_FALSE(proxy().recoverAfterCrash(1080, 8080));  // nothing of ours left
        }
    }
}

// The user's own SOCKS proxy on 127.0.0.1:1080 (an ssh -D, say) is not ours: a start-up check
// leaves it alone, and so does a disconnect that never connected.
TEST_F(GnomeUserSettings, ALoopbackProxyThatIsNotOursIsLeftAlone) {
    set("org.gnome.system.proxy.socks", "host", "'127.0.0.1'");
    set("org.gnome.system.proxy.socks", "port", "1080");
    set("org.gnome.system.proxy", "mode", "'manual'");
    const QString before = snapshot();
    GnomeProxy p = proxy();
    // The SOCKS host and port equal the ones we would set, so the settings alone cannot tell whose
    // they are. No apply(true) has run here and there is no record, which decides it.
    EXPECT_FALSE(p.recoverAfterCrash(1080, 8080));
    // The result is left unchecked: what counts is that the settings do not move.
    p.apply(false, 1080, 8080, {});
    EXPECT_EQ(snapshot(), before);
}

// A value the user changed while we were connected is theirs: turning off keeps it.
TEST_F(GnomeUserSettings, ChangesMadeMeanwhileAreKept) {
    GnomeProxy p = proxy();
    ASSERT_TRUE(p.apply(true, 1080, 8080, {}));
    set("org.gnome.system.proxy.http", "port", "3128");
    // Each key is judged by itself. The HTTP port no longer holds the 8080 we wrote, so 3128
    // stays; the mode is still ours and goes back to 'none', its value before the connection.
    ASSERT_TRUE(p.apply(false, 1080, 8080, {}));
    EXPECT_EQ(QString::fromUtf8(runTool(gsettings_, {"get", "org.gnome.system.proxy.http", "port"}).out).trimmed(), "3128");
    EXPECT_EQ(QString::fromUtf8(runTool(gsettings_, {"get", "org.gnome.system.proxy", "mode"}).out).trimmed(), "'none'");
}

// The bypass list as GIO's own resolver reads it: link-local, cabin and relay addresses direct,
// everything else through our SOCKS proxy.
TEST(GnomeBypass, TakesEffectInGiosResolver) {
    const QString python = QStringLiteral("/usr/bin/python3");
    const char* probe = "import sys, gi\n"
                        "gi.require_version('Gio', '2.0')\n"
                        "from gi.repository import Gio\n"
                        "r = Gio.SimpleProxyResolver.new('socks://127.0.0.1:1080', sys.argv[2:])\n"
                        "print(r.lookup(sys.argv[1], None)[0])\n";
    if (runTool(python, {"-c", "import gi"}).exitCode != 0) GTEST_SKIP() << "no GIO bindings for python3";
    const QStringList ignore = gioIgnoreHosts({"relay.test", "192.0.2.7"});
    const auto lookup = [&](const QString& url) {
        // With -c, python puts "-c" itself in sys.argv[0], so the URL lands in sys.argv[1]. Each
        // bypass entry is an argument of its own and needs no quoting.
        return QString::fromUtf8(runTool(python, QStringList{"-c", probe, url} + ignore).out).trimmed();
    };
    struct Case { const char* url; const char* want; } cases[] = {
        {"http://169.254.169.254/", "direct://"},       {"http://172.19.249.1/", "direct://"},
        {"http://10.1.2.3/", "direct://"},              {"http://printer.local/", "direct://"},
        {"http://localhost:631/", "direct://"},         {"https://relay.test/", "direct://"},
        {"http://192.0.2.7:8443/", "direct://"},        {"http://127.0.0.5/", "direct://"},
        {"https://www.example.com/", "socks5://127.0.0.1:1080"},
        {"http://169.255.0.1/", "socks5://127.0.0.1:1080"},
    };
    for (const Case& c : cases) EXPECT_EQ(lookup(c.url), c.want) << c.url;
}

// XFCE, sway, i3: no back-end at all. Nothing can be set, so nothing may be reported set.
TEST(LinuxDesktop, NoBackendConfirmsNothing) {
    // An empty back-end list is a valid state. Unlike NetworkSetupProxy with its tool missing,
    // apply() reports false here.
    LinuxDesktopProxy none({});
    EXPECT_EQ(none.name(), "none");
    EXPECT_FALSE(none.apply(true, 1080, 8080, {"relay.test"}));
    EXPECT_FALSE(none.pointsAt(1080, 8080));
    EXPECT_FALSE(none.recoverAfterCrash(1080, 8080));
}
