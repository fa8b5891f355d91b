// The one place that picks this platform's pieces: the desktop proxy back-end, the network path
// monitor and the wake source (Linux in linux/, macOS in macos/).
#pragma once
#include <QObject>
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

}  // namespace corvane::app
