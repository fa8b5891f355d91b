/*
 * Builds the path and the property list text of the per-user LaunchAgent; both functions only
 * return strings, so writing or removing the file is left to the caller.
 */
#include "launch_agent.h"

#include <QDir>

namespace corvane::app {

QString launchAgentPath() { return QDir::homePath() + QStringLiteral("/Library/LaunchAgents/net.corvane.app.plist"); }

// The path is a single ProgramArguments element, so spaces in it need no quoting, but it is
// escaped because it lands inside XML: "A&B" must be written as "A&amp;B".
QString launchAgentPlist(const QString& executable) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n"
               "  <key>Label</key><string>net.corvane.app</string>\n"
               "  <key>ProgramArguments</key><array><string>%1</string></array>\n"
               "  <key>RunAtLoad</key><true/>\n"
               "</dict>\n</plist>\n")
        .arg(executable.toHtmlEscaped());
}

}  // namespace corvane::app
