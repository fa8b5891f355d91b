// A ceiling on the send rate, on top of the library's own pacing: BBR's start-up gain (2.89)
// times the highest delivery rate the library has measured on the connection, but never less
// than the congestion window per smoothed round trip (so a young connection, whose samples
// come from a few small replies, is not held below what its window allows). The library's
// BBR starts from a pacing rate derived from a 1 ms round trip (2.89 x 10 datagrams per ms,
// about 296 Mbit/s) and, while in its start-up phase, never lets that rate fall; on a 600 ms
// path with random loss it stays in start-up, so every burst after an idle spell leaves at
// line rate with a window of two to four times the path's capacity and the link's queue drops
// most of it. The ceiling is the pacing that start-up phase is meant to have; once the
// library paces below it (out of start-up) it changes nothing.
// Plain values: no clock, no library, no I/O; times are nanoseconds, rates bytes per ns.
#pragma once
#include <cstdint>

namespace corvane::quic {

inline constexpr double kStartupPacingGain = 2.89;

class SendPacer {
public:
    // The library's latest delivery-rate sample (bytes per second, 0: none yet), congestion
    // window (bytes) and smoothed round trip (ns).
    void observe(uint64_t delivery_rate, uint64_t cwnd, uint64_t srtt);
    // True when the ceiling, not the library, sets the rate.
    bool capped(double library_rate) const { return measured_ > 0 && ceiling() < library_rate; }
    double rate(double library_rate) const { return capped(library_rate) ? ceiling() : library_rate; }
    // n bytes left at `now` while the library paced at library_rate.
    void on_sent(uint64_t n, uint64_t now, double library_rate);
    // Stream data waits until this time; 0 when nothing holds it.
    uint64_t hold_until() const { return hold_until_; }
    // Highest delivery rate seen, bytes per second.
    uint64_t measured_rate() const { return measured_; }

private:
    double ceiling() const;

    uint64_t measured_ = 0;
    double window_rate_ = 0;  // cwnd / srtt, bytes per ns
    uint64_t hold_until_ = 0;
};

}  // namespace corvane::quic
