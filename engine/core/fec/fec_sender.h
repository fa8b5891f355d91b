// The sending half: datagrams are gathered into groups as they leave, and each closed group is
// followed by its parity datagrams (a manifest alone when the loss rate calls for none, so the
// receiver can still count what it missed). The caller decides when a group closes: when full,
// when its first datagram has waited long enough, or when the send loop runs dry.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/fec/fec_wire.h"
#include "core/fec/redundancy.h"

namespace corvane::core::fec {

inline constexpr size_t kGroupSize = 32;

struct SenderCounters {
    uint64_t parity_datagrams = 0;  // manifests included
    uint64_t parity_bytes = 0;
};

class FecSender {
public:
    // Datagrams longer than max_datagram are left uncovered.
    explicit FecSender(size_t max_datagram);

    // Takes a copy of a datagram just sent; true when its group is now full.
    bool add(ByteView datagram, uint64_t now_ns);
    bool group_open() const { return count_ > 0; }
    uint64_t opened_at_ns() const { return opened_ns_; }

    // Closes the open group; its parity datagrams go to `out`, addressed to `dcid`.
    void close(Phase phase, const PathCost& path, ByteView dcid, std::vector<Bytes>& out);

    // A receiver's report: its totals since the last one feed the loss estimate. Old or
    // repeated reports add nothing.
    void on_report(const Report& r);
    double loss_rate() const { return loss_.rate(); }
    const SenderCounters& counters() const { return counters_; }

private:
    uint8_t* slot(size_t i) { return store_.data() + i * stride_; }

    size_t max_;
    size_t stride_;
    Bytes store_;  // kGroupSize shards, each u16 length + datagram + room to pad
    std::array<uint8_t, 4 * kGroupSize> digests_{};
    std::array<uint16_t, kGroupSize> lens_{};
    size_t count_ = 0;
    uint64_t opened_ns_ = 0;
    uint32_t group_ = 0;
    LossEstimate loss_;
    bool have_report_ = false;
    Report last_report_;
    SenderCounters counters_;
};

}  // namespace corvane::core::fec
