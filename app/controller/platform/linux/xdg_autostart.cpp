#include "xdg_autostart.h"

#include <QStandardPaths>

namespace corvane::app {

QString xdgAutostartPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/corvane-app.desktop");
}

QString xdgAutostartEntry(const QString& executable) {
    // Exec quoting per the desktop entry format: the path in double quotes, with ", `, $ and \ escaped.
    QString quoted;
    for (QChar c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=Corvane WiFi\n"
                          "Comment=Faster, steadier in-flight Wi-Fi\nExec=\"%1\"\nIcon=corvane\n"
                          "Terminal=false\nX-GNOME-Autostart-enabled=true\n")
        .arg(quoted);
}

}  // namespace corvane::app
