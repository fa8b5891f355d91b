// The receiving half: remembers the last datagrams that arrived, and when a group's parity
// names some it never saw, rebuilds them from the others and the parity. What it rebuilds is
// handed back to be read like any arrived datagram; its packet protection still decides
// whether it is genuine, and its digest must match the one the parity named. Running totals
// of datagrams covered, missed and rebuilt go back to the sender as reports.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/fec/fec_wire.h"

namespace corvane::core::fec {

struct ReceiverCounters {
    // Datagrams named by the groups heard of, and of those, not here when the group's first
    // parity came; both only for groups that lost at most one in 16 (at least one).
    uint64_t covered = 0;
    uint64_t missing = 0;
    uint64_t congested = 0;      // missing from groups that lost more
    uint64_t repaired = 0;       // rebuilt
    uint64_t unrecoverable = 0;  // missing from groups given up (too few parities came)
    uint64_t rejected = 0;       // rebuilds that did not match the named digest (forged or corrupt)
};

class FecReceiver {
public:
    // Datagrams kept: a group's parity follows its last datagram within one send batch of the
    // sender (at most 51 datagrams of 1280 bytes) plus the group itself.
    static constexpr size_t kWindow = 128;
    // Groups waiting for more parity before the oldest is given up.
    static constexpr size_t kPendingGroups = 16;

    explicit FecReceiver(size_t max_datagram);

    // Every datagram that arrived for the connection (not the parity ones).
    void on_datagram(ByteView d);
    // A group's parity or manifest; rebuilt datagrams are appended to `rebuilt`.
    void on_parity(const Parity& p, std::vector<Bytes>& rebuilt);
    // The running totals, when they changed since the last call.
    std::optional<Report> take_report();
    // True when take_report would return something.
    bool has_news() const;
    const ReceiverCounters& counters() const { return counters_; }

private:
    struct Slot {
        uint32_t digest = 0;
        uint16_t len = 0;
        bool valid = false;
        bool has_bytes = false;
    };
    struct Group {
        uint32_t id = 0;
        uint8_t k = 0;
        size_t shard_len = 0;
        std::vector<uint32_t> digests;
        std::vector<uint8_t> missing;  // data indices not here when first heard of
        std::vector<std::pair<uint8_t, Bytes>> parities;
    };

    // The newest slot holding this digest, or -1.
    int find(uint32_t digest) const;
    uint8_t* bytes_of(size_t slot) { return bytes_.data() + slot * max_; }
    bool try_rebuild(Group& g, std::vector<Bytes>& rebuilt);
    bool seen_done(uint32_t id) const;
    void mark_done(uint32_t id);

    size_t max_;
    std::vector<Slot> slots_;
    Bytes bytes_;  // kWindow × max_, from the first datagram large enough to be covered
    size_t next_ = 0;
    std::deque<Group> pending_;
    std::deque<uint32_t> done_;  // recent groups settled, so their later parities are ignored
    ReceiverCounters counters_;
    Report reported_;
    bool reported_once_ = false;
};

}  // namespace corvane::core::fec
