/*
 * Uses a named local socket to keep one instance per user. A launch calls notifyRunning() first
 * and goes on to listen() only if that returns false, because listen() removes a name it finds
 * taken.
 */
#include "single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

namespace corvane::app {

// The user id in the name keeps accounts on one machine from meeting each other's instance.
QString SingleInstance::defaultName() { return QStringLiteral("corvane-app-%1").arg(::getuid()); }

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

bool SingleInstance::notifyRunning() {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(500)) return false;
    socket.write("show\n");
    socket.waitForBytesWritten(500);
    // The result isn't checked: once connected, the answer is true even if no reply comes within
    // the 500 ms.
    socket.waitForReadyRead(500);  // the running instance acknowledges
    return true;
}

bool SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // A name left behind by a crash: nobody answered notifyRunning(), so take it over.
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_)) return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QLocalSocket* s = server_->nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, s, [this, s] {
                if (s->readAll().startsWith("show")) {
                    s->write("ok\n");
                    emit showRequested();
                }
                // Closing waits for pending bytes, so the reply still goes out.
                s->disconnectFromServer();
            });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    return true;
}

}  // namespace corvane::app
