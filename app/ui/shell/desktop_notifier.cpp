/*
 * Turns the controller's change signals into desktop messages. Each handler reads the current
 * state back from the controller, decides whether it is worth telling, and passes a title and body
 * to notify(). That sends them over D-Bus when a notification service is registered, and through
 * the tray icon otherwise.
 */
#include "desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>

#include "app/controller/corvane_engine.h"

namespace corvane::app {

DesktopNotifier::DesktopNotifier(CorvaneEngine* engine, QSystemTrayIcon* tray, QObject* parent)
    : QObject(parent), engine_(engine), tray_(tray) {
    // A change that clears the notice is passed over; only a notice that is present gets told.
    connect(engine, &CorvaneEngine::groundPauseNoticeChanged, this, [this] {
        if (engine_->groundPauseNotice())
            notify(QStringLiteral("Corvane paused"), *engine_->groundPauseNotice() + QStringLiteral(". Resume from the panel."));
    });
    // Samples keep coming while the portal is up, so captiveShown_ remembers the last state and
    // only the step into it notifies. Captive, captive, clear, captive gives two messages.
    connect(engine, &CorvaneEngine::perfSamplesChanged, this, [this] {
        const bool captive = engine_->tunnelHealth() == TunnelHealth::captivePortal;
        if (captive && !captiveShown_)
            notify(QStringLiteral("Wi-Fi sign-in needed"), QStringLiteral("Open the Wi-Fi login page to get online."));
        captiveShown_ = captive;
    });
    connect(engine, &CorvaneEngine::connectionErrorChanged, this, [this] {
        const char* title = nullptr;
        // The case for none returns early, so title is set whenever the code below uses it.
        switch (engine_->connectionError()) {
        case ConnectionError::noToken: title = "No access token"; break;
        case ConnectionError::tokenRefused: title = "Access token not accepted"; break;
        case ConnectionError::relayUnreachable: title = "Can't reach a relay"; break;
        case ConnectionError::relayImpostor: title = "Relay not verified"; break;
        case ConnectionError::portInUse: title = "Corvane could not start"; break;
        case ConnectionError::proxyNotSet: title = "Programs are not using the tunnel"; break;
        case ConnectionError::noRelay: title = "No relay to use"; break;
        case ConnectionError::startFailed: title = "Corvane could not start"; break;
        case ConnectionError::none: return;
        }
        // Without a predicate the panel counts as closed and the failure is notified.
        if (panelOpen_ && panelOpen_()) return;  // the panel shows it
        notify(QString::fromUtf8(title), engine_->errorMessage().value_or(QString()));
    });
    connect(engine, &CorvaneEngine::proxyHeldOffChanged, this, [this] {
        if (engine_->isProxyHeldOff())
            notify(QStringLiteral("Tunnel down"),
                   QStringLiteral("Programs connect directly until the tunnel is back; Corvane keeps trying."));
    });
    connect(engine, &CorvaneEngine::proxyRestoredAfterCrash, this, [this] {
        notify(QStringLiteral("Proxy settings restored"),
               QStringLiteral("Corvane had left the system proxy on after an unexpected exit; it is off again."));
    });
}

void DesktopNotifier::notify(const QString& title, const QString& body) {
    // Counts calls, including those for which neither route can show a message.
    ++sent_;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface() &&
        bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"))) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                        QStringLiteral("/org/freedesktop/Notifications"),
                                                        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        // The arguments follow the order and types of Notify: application name, id to replace (0
        // for a new message), icon, title, body, actions, hints, timeout (-1 leaves it to the
        // server). The uint and int casts matter because D-Bus matches calls by exact type.
        m << QStringLiteral("Corvane WiFi") << uint(0) << QStringLiteral("corvane") << title << body << QStringList()
          << QVariantMap() << int(-1);
        // Doesn't wait for a reply, so the interface can't stall on a slow service; an error there
        // doesn't lead to the tray fallback either.
        bus.call(m, QDBus::NoBlock);
        return;
    }
    if (tray_ && QSystemTrayIcon::supportsMessages()) tray_->showMessage(title, body);
}

}  // namespace corvane::app
