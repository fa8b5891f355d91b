// Start at login: this platform's entry (picked in platform.cpp), written or removed.
#pragma once
#include <QString>

namespace corvane::app {

bool isAutostartEnabled();
// Writes or removes the entry; false (with a message) when the file cannot be written.
bool setAutostartEnabled(bool on, const QString& executable, QString* error);

}  // namespace corvane::app
