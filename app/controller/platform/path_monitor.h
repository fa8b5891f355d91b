// Network path changes: a key naming the path's status and its interfaces
// ("satisfied-eth0,wlan0"), delivered on the thread that owns the monitor.
#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

class QSocketNotifier;
class QTimer;

namespace corvane::app {

// The network as the key sees it: while there is a default route, the interfaces (and IPv4
// gateways) that carry it, so container and VM links coming and going leave the key alone;
// without one, the interfaces that are up.
struct PathState {
    bool satisfied = false;
    QStringList interfaces;    // up, running, not loopback, with an address
    QStringList defaultRoutes;  // "wlan0>192.168.1.1", "wlan0" (IPv6), sorted
    QString key() const;
};

class PathMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts watching; the current path is reported once soon after.
    virtual void start() = 0;
signals:
    void pathUpdated(const QString& key, bool satisfied);
};

// The up, running, non-loopback interfaces with an address, sorted; satisfied when a default
// route exists (IPv4 or IPv6).
PathState currentPathState();

// rtnetlink (link, address and route groups), debounced, then the path is read anew.
class NetlinkPathMonitor final : public PathMonitor {
    Q_OBJECT
public:
    explicit NetlinkPathMonitor(int debounceMs = 300, QObject* parent = nullptr);
    ~NetlinkPathMonitor() override;
    void start() override;

private:
    void drain();
    void report();
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* debounce_ = nullptr;
};

}  // namespace corvane::app
