// The tray icon, start at login, the relay address check, single instance, and the panel drawn
// for real controller states.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>

#include "app/controller/corvane_engine.h"
#include "app/controller/platform/autostart.h"
#include "app/controller/platform/macos/launch_agent.h"
#include "app/controller/platform/platform.h"
#include "controller_test_support.h"
#include "panel/menu_bar_view.h"
#include "shell/panel_render.h"
#include "shell/settings_window.h"
#include "shell/single_instance.h"
#include "tray/corvane_menu_bar_icon.h"

using namespace corvane::app;
using namespace corvane::app::testing_support;

// Ink: alpha weighted by how close a pixel is to the tint (the halo does not count).
static qint64 ink(const QImage& img, const QColor& tint) {
    qint64 sum = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = QColor::fromRgba(img.pixel(x, y));
            const int away = std::abs(c.lightness() - tint.lightness());
            sum += qAlpha(img.pixel(x, y)) * std::max(0, 255 - 2 * away) / 255;
        }
    return sum;
}

// Pixels of the icon drawn over a panel that stand out from it.
static int legiblePixels(const QImage& icon, const QColor& panel) {
    QImage over(icon.size(), QImage::Format_ARGB32_Premultiplied);
    over.fill(panel);
    QPainter p(&over);
    p.drawImage(0, 0, icon);
    p.end();
    int n = 0;
    for (int y = 0; y < over.height(); ++y)
        for (int x = 0; x < over.width(); ++x)
            if (std::abs(QColor(over.pixel(x, y)).lightness() - panel.lightness()) > 80) ++n;
    return n;
}

TEST(TrayIcon, FaintWhenDisconnectedMarkedOnTroubleLegibleOnAnyPanel) {
    for (const QColor tint : {QColor(Qt::white), QColor(Qt::black)}) {
        const QImage on = CorvaneMenuBarIcon::image(true, tint, 2), off = CorvaneMenuBarIcon::image(false, tint, 2);
        EXPECT_EQ(on.size(), QSize(36, 36));
        EXPECT_GT(ink(on, tint), ink(off, tint) * 3 / 2);
        EXPECT_GT(ink(off, tint), 0);
    }
    // A tint guessed wrong (black on a near-black panel, white on a near-white one) leaves the
    // shape at least half as readable as the right one, faint form included.
    for (const bool connected : {true, false}) {
        const QImage white = CorvaneMenuBarIcon::image(connected, Qt::white, 2);
        const QImage black = CorvaneMenuBarIcon::image(connected, Qt::black, 2);
        const QColor dark(0x20, 0x20, 0x22), light(0xf2, 0xf2, 0xf2);
        EXPECT_GT(legiblePixels(white, dark), 40);  // the shape is there at all
        EXPECT_GE(legiblePixels(black, dark) * 2, legiblePixels(white, dark)) << connected;
        EXPECT_GE(legiblePixels(white, light) * 2, legiblePixels(black, light)) << connected;
    }
    const QImage marked = CorvaneMenuBarIcon::image(false, Qt::white, 2, true);
    const QColor dot = QColor::fromRgba(marked.pixel(29, 29));
    EXPECT_GT(dot.red(), 200);
    EXPECT_LT(dot.blue(), 80);  // orange
    EXPECT_LT(QColor::fromRgba(CorvaneMenuBarIcon::image(false, Qt::white, 2).pixel(29, 29)).alpha(), 60);
}

TEST(Autostart, DesktopEntryWrittenAndRemoved) {
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    EXPECT_FALSE(isAutostartEnabled());
    QString error;
    ASSERT_TRUE(setAutostartEnabled(true, "/opt/My Apps/corvane-app", &error)) << error.toStdString();
    EXPECT_TRUE(isAutostartEnabled());
    EXPECT_EQ(autostartPath(), home.filePath("autostart/corvane-app.desktop"));
    const QString text = autostartContent("/opt/My Apps/$x\"");
    EXPECT_TRUE(text.contains("Exec=\"/opt/My Apps/\\$x\\\"\"")) << text.toStdString();
    ASSERT_TRUE(setAutostartEnabled(false, {}, &error));
    EXPECT_FALSE(isAutostartEnabled());
    qunsetenv("XDG_CONFIG_HOME");
}

// The LaunchAgent is built on every platform; a path with markup stays one string.
TEST(Autostart, LaunchAgentEscapesThePath) {
    const QString plist = launchAgentPlist("/Applications/A&B <x>.app/corvane-app");
    EXPECT_TRUE(plist.contains("<string>/Applications/A&amp;B &lt;x&gt;.app/corvane-app</string>"))
        << plist.toStdString();
    EXPECT_TRUE(plist.contains("<key>RunAtLoad</key><true/>"));
}

TEST(SettingsWindowInput, RelayAddress) {
    for (const char* ok : {"relay.example.net:8443", "127.0.0.1:1", "[::1]:443", " relay:65535 "})
        EXPECT_TRUE(isValidRelayAddress(ok)) << ok;
    for (const char* bad : {"relay.example.net", "relay:0", "relay:65536", ":443", "re lay:443", "[zz]:1", "-a:1",
                            "a..b:1", "relay:443;rm", ""})
        EXPECT_FALSE(isValidRelayAddress(bad)) << bad;
}

TEST(SingleInstanceTest, SecondLaunchShowsTheFirst) {
    const QString name = QStringLiteral("corvane-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance first(name);
    EXPECT_FALSE(first.notifyRunning());
    ASSERT_TRUE(first.listen());
    int shows = 0;
    QObject::connect(&first, &SingleInstance::showRequested, [&] { ++shows; });
    bool answered = false;
    std::thread second([&] { answered = SingleInstance(name).notifyRunning(); });
    ASSERT_TRUE(waitUntil([&] { return shows == 1; }, 3000));
    waitUntil([] { return false; }, 100);
    second.join();
    EXPECT_TRUE(answered);
}

TEST(PanelRender, IdleNoticeErrorAndNetwork) {
    ScriptedService service;
    service.setHealth(200, R"({"version":"9.1.0","detected_asn":64294,"detected_org":"Panasonic Avionics"})");
    ControllerOptions o = offlineOptions();
    o.apiBase = service.base();
    CorvaneEngine engine(o);
    bool checked = false;
    QObject::connect(&engine, &CorvaneEngine::healthCheckFinished, [&] { checked = true; });
    ASSERT_TRUE(waitUntil([&] { return checked; }, 5000));

    MenuBarView view(&engine);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    // Update notice and network detail from the service; no live section while idle and empty.
    EXPECT_TRUE(view.findChildren<QWidget*>().size() > 5);
    const QImage idle = renderPanel(&engine, 1);
    EXPECT_EQ(idle.width(), 296);

    // A custom relay with no address: the error line appears and the panel grows.
    engine.setSelectedPopId("custom");
    engine.connect(true);
    ASSERT_TRUE(waitUntil([&] { return engine.errorMessage().has_value(); }, 3000));
    const QImage withError = renderPanel(&engine, 2);
    EXPECT_EQ(withError.width(), 592);
    EXPECT_GT(withError.height() / 2, idle.height());
    bool errorShown = false;
    MenuBarView again(&engine);
    for (QLabel* l : again.findChildren<QLabel*>())
        if (l->text().startsWith(QStringLiteral("Enter a server address in Settings")) && l->text().contains("href") &&
            !l->isHidden())
            errorShown = true;
    EXPECT_TRUE(errorShown);
    EXPECT_TRUE(renderPanel(&engine, 2).save(QDir::temp().filePath("corvane-panel-error.png")));
}
