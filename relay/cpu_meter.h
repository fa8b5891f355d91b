// How busy the relay's processors are: the share of the machine's cores this process used
// between two readings, part of the load a heartbeat reports.
#pragma once

namespace corvane::relay {

struct CpuReading {
    double cpu_seconds = 0;   // user and system time of the whole process
    double wall_seconds = 0;  // a monotonic clock
};

CpuReading read_cpu();

// 0 (idle) to 1 (every core busy for the whole interval); 0 when no time has passed.
double cpu_share(const CpuReading& before, const CpuReading& after, unsigned cores);

// The share since the previous sample (since construction for the first). One caller at a
// time: the heartbeat's.
class CpuMeter {
public:
    explicit CpuMeter(unsigned cores);
    double sample();

private:
    const unsigned cores_;
    CpuReading last_;
};

}  // namespace corvane::relay
