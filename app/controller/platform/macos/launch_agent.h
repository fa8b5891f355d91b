// The per-user LaunchAgent that starts the app at login on macOS.
#pragma once
#include <QString>

namespace corvane::app {

QString launchAgentPath();  // ~/Library/LaunchAgents
QString launchAgentPlist(const QString& executable);

}  // namespace corvane::app
