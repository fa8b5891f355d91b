// How much parity a group gets: the amount that costs least in time. A parity datagram costs
// the time the path takes to carry it; a group that loses more than its parity rebuilds costs
// a round trip when nothing behind it keeps the path busy meanwhile (the end of a reply or of
// a transfer), and next to nothing in the middle of a long transfer. So a long round trip on a
// slow path earns the most parity, a short one on a fast path the least, and a clean link none.
#pragma once
#include <cstddef>
#include <cstdint>

namespace corvane::core::fec {

enum class Phase {
    Bulk,  // more data is queued than the congestion window carries: a loss delays, later data flows
    Tail,  // everything queued fits in the window: this is the transfer's last round trip
    Idle,  // nothing left to send: the group ends a burst
};

// Chance that more than m of n datagrams are lost, each independently with chance p.
double more_lost_than(size_t n, size_t m, double p);

// What the sender knows of its path when it closes a group.
struct PathCost {
    double round_trip_s = 0;  // smoothed round trip
    double datagram_s = 0;    // time the path takes to carry one parity datagram at its rate
};

// Parity datagrams for a group of k at loss rate p: none in Bulk; otherwise the m that makes
// m × datagram_s + more_lost_than(k + m, m, p) × round_trip_s least, at most
// kMaxParityShards and never more than k.
size_t parity_for(size_t k, double p, Phase phase, const PathCost& path);

// The loss rate from the receiver's running totals: recent reports weigh most (a decay over
// kHorizon datagrams). It starts as if one of kPriorCovered datagrams had been lost, and that
// start decays like any report: a new connection on a lossy link is protected from its first
// group, and on a clean link parity stops within a few thousand datagrams.
class LossEstimate {
public:
    static constexpr double kHorizon = 4000;
    static constexpr double kPriorCovered = 200;
    // Datagrams newly covered by the receiver's report, and how many of them it missed.
    void add(uint32_t covered, uint32_t missing);
    double rate() const { return missing_ / covered_; }

private:
    double covered_ = kPriorCovered, missing_ = 1;
};

}  // namespace corvane::core::fec
