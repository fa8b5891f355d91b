// The tray icon, start at login, the relay address check, single instance, and the panel drawn
// for real controller states.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>

#include "app/controller/corvane_engine.h"
#include "controller_test_support.h"
#include "panel/menu_bar_view.h"
#include "shell/autostart.h"
#include "shell/panel_render.h"
#include "shell/settings_window.h"
#include "shell/single_instance.h"
#include "tray/corvane_menu_bar_icon.h"

using namespace corvane::app;
using namespace corvane::app::testing_support;

namespace {
int alphaSum(const QImage& img) {
    int sum = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) sum += qAlpha(img.pixel(x, y));
    return sum;
}
}  // namespace

TEST(TrayIcon, FaintWhenDisconnectedAndTinted) {
    const QImage on = CorvaneMenuBarIcon::image(true, Qt::white, 2), off = CorvaneMenuBarIcon::image(false, Qt::white, 2);
    EXPECT_EQ(on.size(), QSize(36, 36));
    EXPECT_GT(alphaSum(on), alphaSum(off) * 3 / 2);
    EXPECT_GT(alphaSum(off), 0);
    // The nose of the aircraft lands near (11, 7) points, inside the inner arc.
    EXPECT_GT(qAlpha(on.pixel(20, 15)), 0);
    const QImage dark = CorvaneMenuBarIcon::image(true, Qt::black, 2);
    EXPECT_EQ(alphaSum(dark), alphaSum(on));  // only the alpha carries the design
    EXPECT_EQ(qRed(dark.pixel(20, 15)), 0);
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
        if (l->text() == QStringLiteral("Enter a server address in Settings") && !l->isHidden()) errorShown = true;
    EXPECT_TRUE(errorShown);
    EXPECT_TRUE(renderPanel(&engine, 2).save(QDir::temp().filePath("corvane-panel-error.png")));
}
