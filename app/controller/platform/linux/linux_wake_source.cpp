/*
 * Emits woke after a suspend, from two sources: logind's signal and a timer that compares clocks.
 * Both update lastSuspended_, and clockWake_ marks the timer's last report, so that one sleep is
 * not announced twice.
 */
#include "linux_wake_source.h"

#include <QDBusConnection>
#include <QTimer>
#include <ctime>

namespace corvane::app {

qint64 suspendedMillis() {
#ifdef CLOCK_BOOTTIME
    timespec boot{}, mono{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The nanosecond part may be negative: boot 100.2 s and monotonic 90.7 s give 10000 - 500 =
    // 9500 ms.
    return (qint64(boot.tv_sec) - mono.tv_sec) * 1000 + (boot.tv_nsec - mono.tv_nsec) / 1000000;
#else
    return 0;
#endif
}

LinuxWakeSource::LinuxWakeSource(int checkIntervalMs, qint64 thresholdMs, std::function<qint64()> suspendedClock,
                                 QObject* parent, QDBusConnection bus)
    : WakeSource(parent), clock_(std::move(suspendedClock)), thresholdMs_(thresholdMs), lastSuspended_(clock_()) {
    if (bus.isConnected()) {
        logind_ = bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                              QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                              SLOT(onPrepareForSleep(bool)));
    }
    // Runs even when logind is connected.
    timer_ = new QTimer(this);
    timer_->setInterval(checkIntervalMs);
    connect(timer_, &QTimer::timeout, this, &LinuxWakeSource::checkClocks);
    timer_->start();
}

void LinuxWakeSource::onPrepareForSleep(bool entering) {
    if (entering) return;
    lastSuspended_ = clock_();  // the clock check must not report the same sleep again
    // ... nor this signal the sleep the clock check has just reported (awake time counts here).
    if (clockWake_.isValid() && clockWake_.elapsed() < kSameWakeMs) return;
    emit woke();
}

void LinuxWakeSource::checkClocks() {
    const qint64 now = clock_();
    const qint64 jump = now - lastSuspended_;
    // The baseline moves on small jumps too, so they do not add up to a false wake.
    lastSuspended_ = now;
    if (jump <= thresholdMs_) return;
    // Starts the window in which onPrepareForSleep stays silent.
    clockWake_.start();
    emit woke();
}

}  // namespace corvane::app
