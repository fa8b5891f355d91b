// Desktop notifications for what the user must know with the panel closed: the tunnel paused
// itself, a captive portal wants a sign-in, the proxy was restored after a crash.
#pragma once
#include <QObject>

class QSystemTrayIcon;

namespace corvane::app {

class CorvaneEngine;

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    DesktopNotifier(CorvaneEngine* engine, QSystemTrayIcon* tray, QObject* parent = nullptr);
    void notify(const QString& title, const QString& body);
    int sent() const { return sent_; }

private:
    CorvaneEngine* engine_;
    QSystemTrayIcon* tray_;
    bool captiveShown_ = false;
    int sent_ = 0;
};

}  // namespace corvane::app
