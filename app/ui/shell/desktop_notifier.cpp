#include "desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>

#include "app/controller/corvane_engine.h"

namespace corvane::app {

DesktopNotifier::DesktopNotifier(CorvaneEngine* engine, QSystemTrayIcon* tray, QObject* parent)
    : QObject(parent), engine_(engine), tray_(tray) {
    connect(engine, &CorvaneEngine::groundPauseNoticeChanged, this, [this] {
        if (engine_->groundPauseNotice())
            notify(QStringLiteral("Corvane paused"), *engine_->groundPauseNotice() + QStringLiteral(". Resume from the panel."));
    });
    connect(engine, &CorvaneEngine::perfSamplesChanged, this, [this] {
        const bool captive = engine_->tunnelHealth() == TunnelHealth::captivePortal;
        if (captive && !captiveShown_)
            notify(QStringLiteral("Wi-Fi sign-in needed"), QStringLiteral("Open the Wi-Fi login page to get online."));
        captiveShown_ = captive;
    });
    connect(engine, &CorvaneEngine::proxyRestoredAfterCrash, this, [this] {
        notify(QStringLiteral("Proxy settings restored"),
               QStringLiteral("Corvane had left the system proxy on after an unexpected exit; it is off again."));
    });
}

void DesktopNotifier::notify(const QString& title, const QString& body) {
    ++sent_;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface() &&
        bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"))) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                        QStringLiteral("/org/freedesktop/Notifications"),
                                                        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        m << QStringLiteral("Corvane WiFi") << uint(0) << QStringLiteral("corvane") << title << body << QStringList()
          << QVariantMap() << int(-1);
        bus.call(m, QDBus::NoBlock);
        return;
    }
    if (tray_ && QSystemTrayIcon::supportsMessages()) tray_->showMessage(title, body);
}

}  // namespace corvane::app
