/*
 * Watches for network changes and reports a key that describes the current path. A netlink message
 * serves only as a trigger: drain discards its content and restarts the debounce timer, and report
 * then reads the interfaces and routes afresh.
 */
#include "netlink_path_monitor.h"

#include <QFile>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvane::app {
namespace {

// The default routes: the interface, and for IPv4 the gateway (the kernel prints it as
// little-endian hex).
QStringList defaultRoutes() {
    QStringList out;
    QFile v4(QStringLiteral("/proc/net/route"));
    if (v4.open(QIODevice::ReadOnly)) {
        v4.readLine();  // header
        while (!v4.atEnd()) {
            const QList<QByteArray> f = v4.readLine().simplified().split(' ');
            // An all-zero destination is the default route; short lines are skipped before their
            // fields are used.
            if (f.size() <= 2 || f[1] != "00000000") continue;
            bool ok = false;
            // The lowest byte is the first part of the address: 0101A8C0 gives 192.168.1.1. A zero
            // gateway, as on a point-to-point link, leaves just the interface name.
            const quint32 gw = f[2].toUInt(&ok, 16);
            out << QString::fromLatin1(f[0]) + (ok && gw ? QStringLiteral(">%1.%2.%3.%4")
                                                                .arg(gw & 0xff)
                                                                .arg((gw >> 8) & 0xff)
                                                                .arg((gw >> 16) & 0xff)
                                                                .arg(gw >> 24)
                                                          : QString());
        }
    }
    QFile v6(QStringLiteral("/proc/net/ipv6_route"));
    if (v6.open(QIODevice::ReadOnly)) {
        while (!v6.atEnd()) {
            const QList<QByteArray> f = v6.readLine().simplified().split(' ');
            // Destination and prefix length must both be zero, which is ::/0; field 9 is the
            // device. Default entries on lo lead nowhere and would make an offline machine look
            // connected.
            if (f.size() > 9 && f[0] == QByteArray(32, '0') && f[1] == "00" && f[9] != "lo")
                out << QString::fromLatin1(f[9]);
        }
    }
    // Sorted and without duplicates, so the key does not depend on the order of the kernel's
    // tables.
    out.sort();
    out.removeDuplicates();
    return out;
}

}  // namespace

QString PathState::key() const {
    return satisfied ? QStringLiteral("satisfied-") + defaultRoutes.join(',')
                     : QStringLiteral("unsatisfied-") + interfaces.join(',');
}

PathState currentPathState() {
    PathState s;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto f = i.flags();
        if (f.testFlag(QNetworkInterface::IsUp) && f.testFlag(QNetworkInterface::IsRunning) &&
            !f.testFlag(QNetworkInterface::IsLoopBack) && !i.addressEntries().isEmpty())
            s.interfaces << i.name();
    }
    s.interfaces.sort();
    s.defaultRoutes = defaultRoutes();
    s.satisfied = !s.defaultRoutes.isEmpty();
    return s;
}

NetlinkPathMonitor::NetlinkPathMonitor(int debounceMs, QObject* parent) : PathMonitor(parent) {
    debounce_ = new QTimer(this);
    debounce_->setSingleShot(true);
    debounce_->setInterval(debounceMs);
    connect(debounce_, &QTimer::timeout, this, &NetlinkPathMonitor::report);
}

NetlinkPathMonitor::~NetlinkPathMonitor() {
#ifdef Q_OS_LINUX
    if (fd_ >= 0) ::close(fd_);
#endif
}

void NetlinkPathMonitor::start() {
#ifdef Q_OS_LINUX
    // A second call does not open another socket, but still triggers a report.
    if (fd_ < 0) {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd_ >= 0) {
            sockaddr_nl addr{};
            addr.nl_family = AF_NETLINK;
            addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd_);
                // Marks the socket as absent, so the destructor does not close it again and a
                // later start can retry.
                fd_ = -1;
            } else {
                notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
                connect(notifier_, &QSocketNotifier::activated, this, &NetlinkPathMonitor::drain);
            }
        }
    }
#endif
    // Gives the first report without waiting for a change, even if no socket could be opened.
    debounce_->start();
}

void NetlinkPathMonitor::drain() {
#ifdef Q_OS_LINUX
    char buf[8192];
    // Reads until the queue is empty, or the notifier would fire again at once.
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
#endif
    debounce_->start();  // a burst of messages gives one update
}

void NetlinkPathMonitor::report() {
    const PathState s = currentPathState();
    // Emitted without comparing with the previous key, so the same key can arrive repeatedly.
    emit pathUpdated(s.key(), s.satisfied);
}

}  // namespace corvane::app
