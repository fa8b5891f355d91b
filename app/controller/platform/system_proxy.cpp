/*
 * Runs one external program and blocks until it ends; a failed start, a time-out or a crash gives
 * the default result, with exit code -1 and no output.
 */
#include "system_proxy.h"

#include <QProcess>


namespace corvane::app {

// timeoutMs applies to starting and to finishing separately, so a call with 15000 can block for
// some 30 seconds.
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

}  // namespace corvane::app
