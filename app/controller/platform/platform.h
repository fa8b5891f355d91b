// The one place that picks this platform's pieces: the desktop proxy back-end, the network path
// monitor, the wake source and the start-at-login entry (Linux in linux/, macOS in macos/).
#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace corvane::app {

class SystemProxy;
class PathMonitor;
class WakeSource;

// networksetup on macOS (or wherever CORVANE_NETWORKSETUP points), GNOME and KDE settings on Linux.
std::unique_ptr<SystemProxy> makeDefaultSystemProxy();
// Null where this platform has none yet (the controller then runs without that observer).
std::function<PathMonitor*(QObject* parent)> defaultPathMonitorFactory();
std::function<WakeSource*(QObject* parent)> defaultWakeSourceFactory();

// The start-at-login entry: where it lives for this user, and its text.
QString autostartPath();
QString autostartContent(const QString& executable);
// The download page's name for this platform ("linux", "mac").
QString downloadPageName();

}  // namespace corvane::app
