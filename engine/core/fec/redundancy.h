// How much parity a group gets: from the loss rate the receiver reports and where the group
// sits in the sender's data. A loss repaired by retransmission costs a round trip, which
// matters most when nothing follows the lost datagram (the end of a reply) and least in the
// middle of a long transfer, where later data keeps the path busy meanwhile.
#pragma once
#include <cstddef>
#include <cstdint>

namespace corvane::core::fec {

enum class Phase {
    Bulk,  // more data is queued than the congestion window carries: a loss delays, later data flows
    Tail,  // everything queued fits in the window: this is the transfer's last round trip
    Idle,  // nothing left to send: the group ends a burst
};

// Largest chance of a group losing more than its parity can rebuild, per phase.
double unrecoverable_target(Phase phase);

// Chance that more than m of n datagrams are lost, each independently with chance p.
double more_lost_than(size_t n, size_t m, double p);

// Parity datagrams for a group of k: the fewest that meet the phase's target at loss rate p,
// at most kMaxParityShards and never more than k.
size_t parity_for(size_t k, double p, Phase phase);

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
