// Linux wake: logind's PrepareForSleep(false) on the system bus when there is one, and a check
// that catches every suspend: the time the boot clock ran ahead of the monotonic clock.
#pragma once
#include <QDBusConnection>
#include <QElapsedTimer>
#include <functional>

#include "app/controller/platform/wake_source.h"

class QTimer;

namespace corvane::app {

// Milliseconds the machine has spent suspended since boot.
qint64 suspendedMillis();

class LinuxWakeSource final : public WakeSource {
    Q_OBJECT
public:
    // checkIntervalMs: how often the clocks are compared; a jump above thresholdMs is a wake.
    explicit LinuxWakeSource(int checkIntervalMs = 30000, qint64 thresholdMs = 2000,
                             std::function<qint64()> suspendedClock = suspendedMillis, QObject* parent = nullptr,
                             QDBusConnection systemBus = QDBusConnection::systemBus());
    bool listeningToLogind() const { return logind_; }

private slots:
    void onPrepareForSleep(bool entering);

private:
    void checkClocks();
    std::function<qint64()> clock_;
    qint64 thresholdMs_;
    qint64 lastSuspended_;
    // logind's signal this soon after the clock check reported a wake is that same wake.
    static constexpr qint64 kSameWakeMs = 15000;
    QElapsedTimer clockWake_;
    bool logind_ = false;
    QTimer* timer_;
};

}  // namespace corvane::app
