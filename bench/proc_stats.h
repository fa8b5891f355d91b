// What /proc says of a live process, for the benchmarks that measure one beside another.
#pragma once
#include <sys/types.h>

#include <cstddef>

// utime + stime in seconds; 0 when the process is gone.
double proc_cpu_seconds(pid_t pid);
// A "/proc/PID/status" field given in KiB ("VmRSS:", "VmHWM:"); pid 0 is this process; -1
// when absent.
long proc_status_kib(pid_t pid, const char* field);
// Descriptors the process has open.
size_t proc_descriptors(pid_t pid);
