// The desktop shell: the tray icon (connected or faint), the panel as a pop-over under it (or an
// ordinary window where no tray is running), the settings window and desktop notifications.
#pragma once
#include <QObject>
#include <QPointer>

class QSystemTrayIcon;
class QWidget;

namespace corvane::app {

class CorvaneEngine;
class DesktopNotifier;
class MenuBarView;
class SettingsWindow;

class TrayShell : public QObject {
    Q_OBJECT
public:
    explicit TrayShell(CorvaneEngine* engine, QObject* parent = nullptr);
    ~TrayShell() override;

    void showPanel();
    void togglePanel();
    bool panelVisible() const;
    QWidget* panelWindow() const { return window_; }
    MenuBarView* panel() const { return panel_; }
    QSystemTrayIcon* tray() const { return tray_; }

signals:
    void quitRequested();

private:
    void updateIcon();
    void placePanel();
    CorvaneEngine* engine_;
    QSystemTrayIcon* tray_;
    QWidget* window_;
    MenuBarView* panel_;
    DesktopNotifier* notifier_;
    QPointer<SettingsWindow> settings_;
    bool popup_ = false;
};

}  // namespace corvane::app
