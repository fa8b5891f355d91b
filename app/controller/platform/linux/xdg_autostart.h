// The XDG autostart entry that starts the app at login on Linux desktops.
#pragma once
#include <QString>

namespace corvane::app {

QString xdgAutostartPath();  // under $XDG_CONFIG_HOME/autostart
QString xdgAutostartEntry(const QString& executable);

}  // namespace corvane::app
