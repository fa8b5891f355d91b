/*
 * Times one TCP connection attempt without blocking and reports it through a callback. Success,
 * error and time-out all end in the same finish function, where a shared flag lets only the first
 * one through. The socket is a child of context and also carries the timer, so neither outlives
 * it.
 */
#include "reach_probe.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

#include "pop_preset.h"

namespace corvane::app {

void probeReachMs(const QString& hostPort, int timeoutMs, QObject* context, std::function<void(std::optional<int>)> done) {
    const QString host = hostBeforeColon(hostPort);
    bool ok = false;
    const int colon = hostPort.lastIndexOf(':');
    // toUShort clears ok for text that is not a number or does not fit 16 bits, so "host:70000" is
    // refused like a missing port.
    const quint16 port = colon > 0 ? hostPort.mid(colon + 1).toUShort(&ok) : 0;
    if (host.isEmpty() || !ok || port == 0) {
        // Goes through the event loop, so that done does not run before this function has
        // returned.
        QTimer::singleShot(0, context, [done] { done(std::nullopt); });
        return;
    }
    auto* socket = new QTcpSocket(context);
    socket->setProxy(QNetworkProxy::NoProxy);  // never through the proxies we set ourselves
    auto clock = std::make_shared<QElapsedTimer>();
    auto finished = std::make_shared<bool>(false);
    const auto finish = [socket, done, finished](std::optional<int> ms) {
        if (*finished) return;
        *finished = true;
        // abort can emit signals of its own; the flag is already set, so they cannot call done a
        // second time.
        socket->abort();
        socket->deleteLater();
        done(ms);
    };
    QObject::connect(socket, &QTcpSocket::connected, socket, [finish, clock] { finish(int(clock->elapsed())); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [finish] { finish(std::nullopt); });
    QTimer::singleShot(timeoutMs, socket, [finish] { finish(std::nullopt); });
    // Started before connectToHost, so the time for looking up the host name is part of the
    // result.
    clock->start();
    socket->connectToHost(host, port);
}

}  // namespace corvane::app
