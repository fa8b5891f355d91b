// The panel and the notifications for the states the engine's events bring: what the user reads,
// found through the widgets' accessible names, and a notification only while the panel is closed.
#include <gtest/gtest.h>

#include <QLabel>
#include <mutex>

#include "app/controller/corvane_engine.h"
#include "controller_test_support.h"
#include "panel/menu_bar_view.h"
#include "shell/desktop_notifier.h"

using namespace corvane::app;
using namespace corvane::app::testing_support;

namespace {

// An engine that sends the given events while it starts, then returns result.
struct EventfulEngine {
    // Held both while the handler is replaced and while events are delivered. It is not recursive,
    // so a handler that registers another one from inside an event would block.
    std::mutex mu;
    std::function<void(const QByteArray&)> handler;
    // The functions returned here keep a pointer to this object, so it must outlive the engine
    // that uses them. The events are copied into start.
    EngineCalls calls(QList<QByteArray> events, int32_t result) {
        EngineCalls c;
        c.start = [this, events, result](const QString&, const QString&, uint32_t, uint16_t, uint16_t) {
            std::lock_guard l(mu);
            // All events go out before start returns, so the engine hears the reason before it
            // sees the result code.
            for (const QByteArray& e : events)
                if (handler) handler(e);
            return result;
        };
        c.stop = [] {};
        c.forceReconnect = [] {};
        c.statsJson = [] { return std::optional<QByteArray>(); };
        c.benchJson = [](const QString&) { return std::optional<QByteArray>(); };
        c.setEventHandler = [this](std::function<void(const QByteArray&)> fn) {
            std::lock_guard l(mu);
            handler = std::move(fn);
            return true;
        };
        return c;
    }
};

// Searches all levels below root and also finds hidden labels, so the caller has to check
// visibility itself.
QLabel* labelNamed(QWidget& root, const QString& name) {
    for (QLabel* l : root.findChildren<QLabel*>())
        if (l->accessibleName() == name) return l;
    return nullptr;
}

}  // namespace

TEST(PanelStates, WhyTheTunnelCannotCarryTraffic) {
    struct Case {
        const char* name;
        QList<QByteArray> events;
        int32_t result;
        const char* text;
        // Only the refused token can be cured in the settings, so only that text carries a link
        // there.
        bool settingsLink;
    } cases[] = {
        {"token refused", {R"({"event":"auth_refused","relay":"127.0.0.1:1"})"}, 0,
         "The relay did not accept your access token", true},
        {"port in use", {R"({"event":"listen_failed","port":1080,"error":"Address already in use"})"}, -2,
         "Port 1080 is in use by another program", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool panelOpen : {false, true}) {
            // Everything is built anew for each pass, so the notification count starts at zero.
            // Declared first, this object is destroyed last, after the controller that calls into
            // it.
            EventfulEngine engine;
            ControllerOptions o = offlineOptions();
            o.engine = engine.calls(c.events, c.result);
            CorvaneEngine e(std::move(o));
            e.setAccessToken(QStringLiteral("t"));
            e.setSelectedPopId(QStringLiteral("custom"));
            // A custom relay without an address is an error of its own, which would hide the one
            // under test.
            e.setCustomServer(QStringLiteral("127.0.0.1:1"));
            MenuBarView view(&e);
            // Lets show() make the view count as visible without putting a window on the screen.
            view.setAttribute(Qt::WA_DontShowOnScreen);
            if (panelOpen) view.show();
            // Created before connecting, so that it is already there when the error arrives.
            DesktopNotifier notifier(&e, nullptr);
            notifier.setPanelOpen([&] { return view.isVisible(); });
            int settingsAsked = 0;
            QObject::connect(&view, &MenuBarView::settingsWindowRequested, [&] { ++settingsAsked; });

            e.connect(true);
            // The error may arrive only after connect() has returned, so the test waits for it.
            ASSERT_TRUE(waitUntil([&] { return e.connectionError() != ConnectionError::none; }, 5000));
            QLabel* error = labelNamed(view, QStringLiteral("Error"));
            ASSERT_NE(error, nullptr);
            // isVisible() would be false for any child of a closed panel; isHidden() tells whether
            // the label itself was hidden.
            EXPECT_FALSE(error->isHidden());
            EXPECT_TRUE(error->text().contains(QString::fromUtf8(c.text))) << error->text().toStdString();
            EXPECT_EQ(error->text().contains("href=\"settings\""), c.settingsLink);
            if (c.settingsLink) {
                // Stands in for a click on the link, which the view must pass on as a request for
                // the settings window.
                emit error->linkActivated(QStringLiteral("settings"));
                EXPECT_EQ(settingsAsked, 1);
            }
            EXPECT_FALSE(e.isConnected());
            EXPECT_EQ(notifier.sent(), panelOpen ? 0 : 1);
        }
    }
}
