#include "system_proxy.h"

#include <QProcess>
#include <QStandardPaths>

#include "desktop_proxy.h"
#include "networksetup_proxy.h"

namespace corvane::app {

ToolResult runTool(const QString& program, const QStringList& arguments, int timeoutMs) {
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, arguments, QIODevice::ReadOnly);
    if (!p.waitForStarted(timeoutMs)) return {};
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return {};
    }
    if (p.exitStatus() != QProcess::NormalExit) return {};
    return {p.exitCode(), p.readAllStandardOutput()};
}

std::unique_ptr<SystemProxy> makeDefaultSystemProxy() {
    const QString tool = qEnvironmentVariable("CORVANE_NETWORKSETUP");
    if (!tool.isEmpty()) return std::make_unique<NetworkSetupProxy>(tool);
#ifdef Q_OS_MACOS
    return std::make_unique<NetworkSetupProxy>(QStringLiteral("/usr/sbin/networksetup"));
#else
    return makeLinuxDesktopProxy(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
#endif
}

}  // namespace corvane::app
