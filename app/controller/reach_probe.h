// How long a TCP connection to host:port takes, straight over the network (no proxy): what tells
// the Wi-Fi apart from the service when the service's own address does not answer.
#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace corvane::app {

// done runs once on context's thread: the milliseconds to connect, none on failure or time-out.
void probeReachMs(const QString& hostPort, int timeoutMs, QObject* context, std::function<void(std::optional<int>)> done);

}  // namespace corvane::app
