// The datagrams that travel beside a connection's QUIC packets: parity (or, with no parity, a
// manifest) naming the datagrams of one group, and the receiver's loss report. They look like
// long-header packets of a version reserved for greasing, which no QUIC version ever uses, so
// neither end's QUIC stack mistakes one for its own; the server routes them by the destination
// connection ID like any packet.
//
//   0      u8   0xC0
//   1      u32  kFecVersion
//   5      u8   destination CID length L (at most 20), then L bytes
//   6+L    u8   source CID length, always 0
//   7+L    u8   kind: 1 parity, 2 report
//   parity: u32 group, u8 k (1..64), u8 m (0..8), u8 index (< m, 0 when m is 0),
//           u16 shard length S (0 when m is 0, else 3..), k × u32 digests, S bytes shard
//   report: u32 covered, u32 missing, u32 repaired (the receiver's running totals, wrapping)
//
// A datagram's digest is its last four bytes (the end of its packet protection tag). A data
// shard is u16 length, the datagram, zeros to S.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/bytes.h"

namespace corvane::core::fec {

inline constexpr uint32_t kFecVersion = 0x3a5a7a9a;
inline constexpr size_t kMaxCidLen = 20;
// Smaller datagrams (acknowledgements alone, mostly) are never covered.
inline constexpr size_t kMinCovered = 128;

inline uint32_t digest_of(ByteView datagram) {
    return datagram.size() >= 4 ? get_u32(datagram.data() + datagram.size() - 4) : 0;
}

struct Parity {
    uint32_t group = 0;
    uint8_t k = 0, m = 0, index = 0;
    ByteView digests;  // 4 × k bytes
    ByteView shard;    // empty when m is 0 (a manifest)
    uint32_t digest(size_t i) const { return get_u32(digests.data() + 4 * i); }
};

struct Report {
    uint32_t covered = 0, missing = 0, repaired = 0;
    bool operator==(const Report&) const = default;
};

struct Parsed {
    enum Kind { Bad, ParityKind, ReportKind } kind = Bad;
    Parity parity;
    Report report;
};

// True for any datagram in this format, well formed or not: it is never a QUIC packet.
bool is_fec_datagram(ByteView d);
// Its destination connection ID, when the header holds one.
std::optional<ByteView> fec_destination(ByteView d);
Parsed parse_fec(ByteView d);

Bytes build_parity(ByteView dcid, const Parity& p);
Bytes build_report(ByteView dcid, const Report& r);

}  // namespace corvane::core::fec
