/*
 * Switches start at login on or off through the presence of one file: the entry exists when
 * enabled and is removed when disabled. Its path and content come from platform helpers.
 */
#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "platform.h"

namespace corvane::app {

bool isAutostartEnabled() { return QFile::exists(autostartPath()); }

bool setAutostartEnabled(bool on, const QString& executable, QString* error) {
    const QString path = autostartPath();
    if (!on) {
        // An entry that is already gone counts as success.
        if (!QFile::exists(path) || QFile::remove(path)) return true;
        if (error) *error = QStringLiteral("could not remove %1").arg(path);
        return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile replaces the target only at commit(), so a failed write leaves an earlier entry
    // intact.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(autostartContent(executable).toUtf8()) < 0 || !f.commit()) {
        if (error) *error = QStringLiteral("could not write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

}  // namespace corvane::app
