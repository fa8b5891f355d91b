/*
 * Chooses which implementation callers get and hands it back through platform-neutral types.
 * Nearly all of this is settled at compile time; only the system proxy can also be changed at run
 * time, by an environment variable. The factories are empty std::function objects where there is
 * no implementation, so a caller must test them before calling.
 */
#include "platform.h"

#include <QStandardPaths>

#include "linux/xdg_autostart.h"
#include "macos/launch_agent.h"
#include "macos/networksetup_proxy.h"
#ifdef Q_OS_LINUX
#include "linux/desktop_proxy.h"
#include "linux/linux_wake_source.h"
#include "linux/netlink_path_monitor.h"
#endif

namespace corvane::app {

std::unique_ptr<SystemProxy> makeDefaultSystemProxy() {
    const QString tool = qEnvironmentVariable("CORVANE_NETWORKSETUP");
    // This comes before the platform branches, so a set variable selects the networksetup back-end
    // on Linux too; an empty value counts as unset.
    if (!tool.isEmpty()) return std::make_unique<NetworkSetupProxy>(tool);
#if defined(Q_OS_MACOS)
    return std::make_unique<NetworkSetupProxy>(QStringLiteral("/usr/sbin/networksetup"));
#elif defined(Q_OS_LINUX)
    return makeLinuxDesktopProxy(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
#else
    // ProxyGuard accepts a null proxy: a request for "on" then ends as notSet.
    return nullptr;
#endif
}

std::function<PathMonitor*(QObject* parent)> defaultPathMonitorFactory() {
#ifdef Q_OS_LINUX
    return [](QObject* parent) -> PathMonitor* { return new NetlinkPathMonitor(300, parent); };
#else
    return {};
#endif
}

std::function<WakeSource*(QObject* parent)> defaultWakeSourceFactory() {
#ifdef Q_OS_LINUX
    return [](QObject* parent) -> WakeSource* { return new LinuxWakeSource(30000, 2000, suspendedMillis, parent); };
#else
    return {};
#endif
}

QString autostartPath() {
#ifdef Q_OS_MACOS
    return launchAgentPath();
#else
    return xdgAutostartPath();
#endif
}

QString autostartContent(const QString& executable) {
#ifdef Q_OS_MACOS
    return launchAgentPlist(executable);
#else
    return xdgAutostartEntry(executable);
#endif
}

QString downloadPageName() {
#ifdef Q_OS_MACOS
    return QStringLiteral("mac");
#else
    return QStringLiteral("linux");
#endif
}

}  // namespace corvane::app
