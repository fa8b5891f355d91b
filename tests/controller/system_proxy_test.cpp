// Desktop proxy back-ends against real tools: a recording networksetup stand-in and gsettings
// with its keyfile back-end in a private config folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/controller/platform/desktop_proxy.h"
#include "app/controller/platform/networksetup_proxy.h"

using namespace corvane::app;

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
    const QString path = dir.filePath("networksetup");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\n"
            "if [ \"$1\" = -listallnetworkservices ]; then\n"
            "  printf 'An asterisk (*) denotes that a network service is disabled.\\nEthernet\\nWi-Fi\\n'; exit 0\n"
            "fi\n"
            "printf '%s|' \"$@\" >> \"$(dirname \"$0\")/calls\"; echo >> \"$(dirname \"$0\")/calls\"\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QStringList recordedCalls(const QTemporaryDir& dir) {
    QFile f(dir.filePath("calls"));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

TEST(NetworkSetup, EnableAndDisableSequences) {
    QTemporaryDir dir;
    NetworkSetupProxy proxy(writeRecordingTool(dir));
    ASSERT_TRUE(proxy.apply(true, 1080, 8080, {"relay.example", "", "api.example"}));
    ASSERT_TRUE(proxy.apply(false, 1080, 8080, {}));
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
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    GnomeProxy proxy(gsettings);
    ASSERT_TRUE(proxy.available());
    EXPECT_FALSE(proxy.pointsAt(1080, 8080));

    // A host from the service's relay list may hold anything; it must stay one quoted element.
    ASSERT_TRUE(proxy.apply(true, 1080, 8080, {"relay.example", "evil', 'x"}));
    EXPECT_TRUE(proxy.pointsAt(1080, 8080));
    EXPECT_FALSE(proxy.pointsAt(1081, 8081));
    const auto get = [&](const char* schema, const char* key) {
        return QString::fromUtf8(runTool(gsettings, {"get", schema, key}).out).trimmed();
    };
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1080");
    EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "8080");
    const QString ignore = get("org.gnome.system.proxy", "ignore-hosts");
    EXPECT_TRUE(ignore.startsWith("['127.0.0.1', 'localhost'")) << ignore.toStdString();
    EXPECT_TRUE(ignore.contains("'relay.example'")) << ignore.toStdString();
    EXPECT_TRUE(ignore.contains("\"evil', 'x\"") || ignore.contains("'evil\\', \\'x'")) << ignore.toStdString();

    ASSERT_TRUE(proxy.apply(false, 1080, 8080, {}));
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_FALSE(proxy.pointsAt(1080, 8080));
    EXPECT_TRUE(QFile::exists(home.filePath("glib-2.0/settings/keyfile")));
    qunsetenv("GSETTINGS_BACKEND");
    qunsetenv("XDG_CONFIG_HOME");
}

TEST(GnomeProxySettings, GVariantQuoting) {
    EXPECT_EQ(gvariantStringArray({}), "[]");
    EXPECT_EQ(gvariantStringArray({"a", "it's", "back\\slash"}), "['a', 'it\\'s', 'back\\\\slash']");
}
