// Desktop notifications for what the user must know with the panel closed: the tunnel paused
// itself, a captive portal wants a sign-in, the proxy was restored after a crash, the tunnel
// cannot carry traffic (and why), the proxies were turned off while it is down.
#pragma once
#include <QObject>
#include <functional>

class QSystemTrayIcon;

namespace corvane::app {

class CorvaneEngine;

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    DesktopNotifier(CorvaneEngine* engine, QSystemTrayIcon* tray, QObject* parent = nullptr);
    void notify(const QString& title, const QString& body);
    // Failures are told in a notification only while this says the panel is closed.
    void setPanelOpen(std::function<bool()> open) { panelOpen_ = std::move(open); }
    int sent() const { return sent_; }

private:
    CorvaneEngine* engine_;
    QSystemTrayIcon* tray_;
    std::function<bool()> panelOpen_;
    bool captiveShown_ = false;
    int sent_ = 0;
};

}  // namespace corvane::app
