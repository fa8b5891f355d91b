// A ceiling on the send rate, on top of the library's own pacing. The library's BBR starts from
// a pacing rate derived from a 1 ms round trip (2.89 x 10 datagrams per ms, about 296 Mbit/s)
// and, while in its start-up phase, never lets that rate fall; on a 600 ms path with random
// loss it stays in start-up for good, so every burst leaves at line rate with a window of two
// to four times the path's capacity, the link's queue stays full and drops what does not fit.
// When the library's rate is above anything BBR would pace at for the measured path (its
// start-up gain times the measured rate), the ceiling paces instead, with BBR's own gains:
// 2.89 while the measured rate still grows by a quarter per round trip, then the probe cycle
// 1.25, 0.75, 1 x 6. The rate is the mean of the library's delivery-rate samples over a round
// trip in which the sender was held back throughout (never short of data).
// Plain values: no clock, no library, no I/O; times are nanoseconds, rates bytes per ns.
#pragma once
#include <cstddef>
#include <cstdint>

namespace corvane::quic {

inline constexpr double kStartupPacingGain = 2.89;

class SendPacer {
public:
    // A run of the send loop ended: out of data, or held back (window, pacing, ceiling).
    void on_send_stop(bool out_of_data) { (out_of_data ? window_starved_ : window_limited_) = true; }
    // Takes the library's latest delivery-rate sample (bytes per second) and closes the
    // measuring window once it spans a round trip (srtt).
    void tick(uint64_t now, uint64_t srtt, uint64_t delivery_rate);

    // True when the ceiling, not the library, sets the rate.
    bool capped(double library_rate) const {
        return measured_ > 0 && library_rate > kStartupPacingGain * measured_per_ns();
    }
    double rate(double library_rate) const { return capped(library_rate) ? ceiling() : library_rate; }
    // n bytes left at `now` while the library paced at library_rate.
    void on_sent(uint64_t n, uint64_t now, double library_rate);
    // Stream data waits until this time; 0 when nothing holds it.
    uint64_t hold_until() const { return hold_until_; }
    // Highest measured rate, bytes per second (0: none yet).
    uint64_t measured_rate() const { return measured_; }
    double gain() const;

private:
    double measured_per_ns() const { return double(measured_) / 1e9; }
    double ceiling() const { return gain() * measured_per_ns(); }
    void close_window(uint64_t span);

    uint64_t measured_ = 0;
    // Growth check as in BBR's start-up: the rate to beat by a quarter, and the round trips
    // that did not.
    uint64_t growth_base_ = 0;
    int flat_rounds_ = 0;
    size_t cycle_ = 0;  // position in the probe cycle, one step per round trip
    uint64_t window_start_ = 0, window_rate_sum_ = 0, window_samples_ = 0;
    bool window_limited_ = false, window_starved_ = false;
    uint64_t hold_until_ = 0;
};

}  // namespace corvane::quic
