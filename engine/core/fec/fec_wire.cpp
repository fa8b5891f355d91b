/*
 * Builds and parses the datagrams that carry parity and reports, both behind one long-header style
 * prefix with its own version number. Parsing narrows in stages: the version, then the destination
 * id, then the kind and body. parse_fec sets kind only once its checks pass, so callers must look
 * at it before using the rest. The digests and shard it returns are views into the input and must
 * not outlive it.
 */
#include "core/fec/fec_wire.h"

#include "core/fec/erasure_code.h"

namespace corvane::core::fec {
namespace {

enum : uint8_t { kParity = 1, kReport = 2 };
// Group number, k, m, index, then the shard length: 9 bytes ahead of the digests.
constexpr size_t kParityFixed = 4 + 1 + 1 + 1 + 2;
constexpr size_t kReportLen = 12;

Bytes header(ByteView dcid, uint8_t kind) {
    Bytes out;
    out.reserve(8 + dcid.size() + kParityFixed);
    out.push_back(0xC0);
    put_u32(out, kFecVersion);
    out.push_back(uint8_t(dcid.size()));
    out.insert(out.end(), dcid.begin(), dcid.end());
    out.push_back(0);
    out.push_back(kind);
    return out;
}

}  // namespace

bool is_fec_datagram(ByteView d) { return d.size() >= 5 && (d[0] & 0x80) && get_u32(d.data() + 1) == kFecVersion; }

std::optional<ByteView> fec_destination(ByteView d) {
    if (!is_fec_datagram(d) || d.size() < 6) return std::nullopt;
    size_t len = d[5];
    if (len > kMaxCidLen || d.size() < 6 + len) return std::nullopt;
    return d.subspan(6, len);
}

Parsed parse_fec(ByteView d) {
    Parsed out;
    auto dcid = fec_destination(d);
    if (!dcid) return out;
    size_t at = 6 + dcid->size();
    if (d.size() < at + 2 || d[at] != 0) return out;
    uint8_t kind = d[at + 1];
    ByteView body = d.subspan(at + 2);
    if (kind == kReport) {
        if (body.size() != kReportLen) return out;
        out.report = {get_u32(body.data()), get_u32(body.data() + 4), get_u32(body.data() + 8)};
        out.kind = Parsed::ReportKind;
        return out;
    }
    if (kind != kParity || body.size() < kParityFixed) return out;
    Parity& p = out.parity;
    p.group = get_u32(body.data());
    p.k = body[4];
    p.m = body[5];
    p.index = body[6];
    size_t shard_len = get_u16(body.data() + 7);
    if (p.k == 0 || p.k > kMaxDataShards || p.m > kMaxParityShards) return out;
    // A manifest has index 0 and no shard; a real parity needs an index below m and at least one
    // byte beyond the shard's two-byte length.
    if (p.m == 0 ? (p.index != 0 || shard_len != 0) : (p.index >= p.m || shard_len < 3)) return out;
    // The size must match exactly, which keeps both subspans in bounds and refuses trailing bytes:
    // k = 2 with a 1202-byte shard makes 9 + 8 + 1202 = 1219.
    if (body.size() != kParityFixed + 4 * size_t(p.k) + shard_len) return out;
    p.digests = body.subspan(kParityFixed, 4 * size_t(p.k));
    p.shard = body.subspan(kParityFixed + 4 * size_t(p.k));
    out.kind = Parsed::ParityKind;
    return out;
}

Bytes build_parity(ByteView dcid, const Parity& p) {
    Bytes out = header(dcid, kParity);
    put_u32(out, p.group);
    out.push_back(p.k);
    out.push_back(p.m);
    out.push_back(p.index);
    // The length field is 16 bits, so a shard must not exceed 65535 bytes.
    put_u16(out, uint16_t(p.shard.size()));
    out.insert(out.end(), p.digests.begin(), p.digests.end());
    out.insert(out.end(), p.shard.begin(), p.shard.end());
    return out;
}

Bytes build_report(ByteView dcid, const Report& r) {
    Bytes out = header(dcid, kReport);
    put_u32(out, r.covered);
    put_u32(out, r.missing);
    put_u32(out, r.repaired);
    return out;
}

}  // namespace corvane::core::fec
