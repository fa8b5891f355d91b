/*
 * Measures CPU use as the difference between two snapshots of process time and a monotonic clock;
 * CpuMeter keeps the last snapshot, so each sample starts where the previous one ended.
 */
#include "relay/cpu_meter.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

namespace corvane::relay {

namespace {
double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
}  // namespace

CpuReading read_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return {seconds(u.ru_utime) + seconds(u.ru_stime), std::chrono::duration<double>(now).count()};
}

double cpu_share(const CpuReading& before, const CpuReading& after, unsigned cores) {
    const double wall = after.wall_seconds - before.wall_seconds;
    if (wall <= 0 || cores == 0) return 0;
    // 1.5 CPU seconds in 1 wall second on 4 cores gives 0.375; the clamp trims overshoot, since
    // the two clocks are not read at one instant.
    return std::clamp((after.cpu_seconds - before.cpu_seconds) / (wall * cores), 0.0, 1.0);
}

CpuMeter::CpuMeter(unsigned cores) : cores_(std::max(1u, cores)), last_(read_cpu()) {}

double CpuMeter::sample() {
    const CpuReading now = read_cpu();
    const double share = cpu_share(last_, now, cores_);
    last_ = now;
    return share;
}

}  // namespace corvane::relay
