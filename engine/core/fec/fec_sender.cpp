/*
 * Copies outgoing datagrams into fixed slots and, when a group closes, turns them into parity
 * datagrams or a lone manifest. Receiver reports move the loss estimate, which close consults to
 * choose the amount of parity. Each slot starts with the datagram's big-endian length, so a
 * rebuilt shard tells where its padding begins.
 */
#include "core/fec/fec_sender.h"

#include <algorithm>
#include <cstring>

#include "core/fec/erasure_code.h"

namespace corvane::core::fec {

FecSender::FecSender(size_t max_datagram)
    : max_(max_datagram), stride_(max_datagram + 2), store_(kGroupSize * (max_datagram + 2)) {}

bool FecSender::add(ByteView d, uint64_t now_ns) {
    if (d.size() < kMinCovered || d.size() > max_) return false;
    if (count_ == 0) opened_ns_ = now_ns;
    uint8_t* s = slot(count_);
    s[0] = uint8_t(d.size() >> 8);
    s[1] = uint8_t(d.size());
    std::memcpy(s + 2, d.data(), d.size());
    std::memcpy(digests_.data() + 4 * count_, d.data() + d.size() - 4, 4);
    lens_[count_] = uint16_t(d.size());
    return ++count_ == kGroupSize;
}

void FecSender::close(Phase phase, const PathCost& path, ByteView dcid, std::vector<Bytes>& out) {
    if (count_ == 0) return;
    size_t k = count_;
    // This only marks the slots as free; their bytes, digests and lengths are still read below, so
    // nothing may be added before close returns.
    count_ = 0;
    size_t m = parity_for(k, loss_.rate(), phase, path);
    Parity p;
    p.group = group_++;
    p.k = uint8_t(k);
    p.m = uint8_t(m);
    p.digests = ByteView(digests_.data(), 4 * k);
    size_t before = out.size();
    if (m == 0) {
        out.push_back(build_parity(dcid, p));
    } else {
        size_t shard = 2 + *std::max_element(lens_.begin(), lens_.begin() + k);
        std::array<const uint8_t*, kGroupSize> data;
        for (size_t i = 0; i < k; ++i) {
            uint8_t* s = slot(i);
            // Slots are reused, so stale bytes past a shorter datagram must be cleared before
            // encoding. With lengths 1200 and 1100 the shard is 1202 bytes and the second slot
            // gets 100 zeros.
            std::memset(s + 2 + lens_[i], 0, shard - 2 - lens_[i]);
            data[i] = s;
        }
        Bytes parity(m * shard);
        std::array<uint8_t*, kMaxParityShards> outs;
        for (size_t i = 0; i < m; ++i) outs[i] = parity.data() + i * shard;
        encode_parity(k, 0, m, data.data(), shard, outs.data());
        for (size_t i = 0; i < m; ++i) {
            p.index = uint8_t(i);
            p.shard = ByteView(outs[i], shard);
            out.push_back(build_parity(dcid, p));
        }
    }
    for (size_t i = before; i < out.size(); ++i) {
        ++counters_.parity_datagrams;
        counters_.parity_bytes += out[i].size();
    }
}

void FecSender::on_report(const Report& r) {
    if (!have_report_) {
        have_report_ = true;
        loss_.add(r.covered, r.missing);
        last_report_ = r;
        return;
    }
    // Unsigned subtraction survives a wrapped total: from 4294967290 to 5 gives 11. Going back
    // from 100 to 90 gives 4294967286, which the check below drops.
    uint32_t covered = r.covered - last_report_.covered;
    uint32_t missing = r.missing - last_report_.missing;
    // Reports can arrive out of order: one older than the last is ignored (its counts wrap).
    if (covered > (1u << 31) || missing > covered) return;
    loss_.add(covered, missing);
    last_report_ = r;
}

}  // namespace corvane::core::fec
