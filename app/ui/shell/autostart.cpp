/*
 * Keeps the start-at-login setting as a single file in the user's own configuration, with no other
 * record: the setting is on exactly when that file exists. The path and the text are both picked
 * by platform at compile time and have to stay a matching pair.
 */
#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace corvane::app {

QString autostartPath() {
#ifdef Q_OS_MACOS
    return QDir::homePath() + QStringLiteral("/Library/LaunchAgents/net.corvane.app.plist");
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/corvane-app.desktop");
#endif
}

QString autostartContent(const QString& executable) {
#ifdef Q_OS_MACOS
    // The path lands inside XML, so it is escaped: an & becomes &amp;.
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n"
               "  <key>Label</key><string>net.corvane.app</string>\n"
               "  <key>ProgramArguments</key><array><string>%1</string></array>\n"
               "  <key>RunAtLoad</key><true/>\n"
               "</dict>\n</plist>\n")
        .arg(executable.toHtmlEscaped());
#else
    // Exec quoting per the desktop entry format: the path in double quotes, with ", `, $ and \ escaped.
    QString quoted;
    for (QChar c : executable) {
        // The backslash goes in ahead of the character, so /opt/a$b becomes /opt/a\$b.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Corvane WiFi\n"
                          "Comment=Faster, steadier in-flight Wi-Fi\nExec=\"%1\"\nIcon=corvane\n"
                          "Terminal=false\nX-GNOME-Autostart-enabled=true\n")
        .arg(quoted);
#endif
}

bool isAutostartEnabled() { return QFile::exists(autostartPath()); }

// Turning off an entry that isn't there counts as success. Turning on rewrites an existing entry,
// so it takes up the executable path passed now. A null error is allowed.
bool setAutostartEnabled(bool on, const QString& executable, QString* error) {
    const QString path = autostartPath();
    if (!on) {
        if (!QFile::exists(path) || QFile::remove(path)) return true;
        if (error) *error = QStringLiteral("could not remove %1").arg(path);
        return false;
    }
    // The folder may not exist yet; if it can't be made, the open below fails and reports it.
    // QSaveFile replaces the target only on commit, so a failed write leaves the earlier entry
    // whole.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(autostartContent(executable).toUtf8()) < 0 || !f.commit()) {
        if (error) *error = QStringLiteral("could not write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

}  // namespace corvane::app
