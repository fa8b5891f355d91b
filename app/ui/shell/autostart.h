// Start at login: an XDG autostart entry on Linux, a LaunchAgent on macOS.
#pragma once
#include <QString>

namespace corvane::app {

QString autostartPath();                              // where the entry lives for this user
QString autostartContent(const QString& executable);  // the entry's text
bool isAutostartEnabled();
// Writes or removes the entry; false (with a message) when the file cannot be written.
bool setAutostartEnabled(bool on, const QString& executable, QString* error);

}  // namespace corvane::app
