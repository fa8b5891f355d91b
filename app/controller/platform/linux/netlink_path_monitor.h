// Linux network path: rtnetlink events, the key from the default route (see PathState).
#pragma once
#include "app/controller/platform/path_monitor.h"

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
