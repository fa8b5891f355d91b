#include "core/fec/fec_receiver.h"

#include <algorithm>
#include <cstring>

#include "core/fec/erasure_code.h"

namespace corvane::core::fec {
namespace {
constexpr size_t kDoneMemory = 64;
}

FecReceiver::FecReceiver(size_t max_datagram) : max_(max_datagram), slots_(kWindow) {}

void FecReceiver::on_datagram(ByteView d) {
    if (d.size() < 4 || d.size() > max_) return;
    // A connection that only ever hears acknowledgements costs no window of bytes.
    if (bytes_.empty() && d.size() >= kMinCovered) bytes_.resize(kWindow * max_);
    Slot& s = slots_[next_];
    s.digest = digest_of(d);
    s.len = uint16_t(d.size());
    s.valid = true;
    s.has_bytes = !bytes_.empty();
    if (s.has_bytes) std::memcpy(bytes_of(next_), d.data(), d.size());
    next_ = (next_ + 1) % kWindow;
}

int FecReceiver::find(uint32_t digest) const {
    for (size_t n = 1; n <= kWindow; ++n) {
        size_t i = (next_ + kWindow - n) % kWindow;
        if (slots_[i].valid && slots_[i].digest == digest) return int(i);
    }
    return -1;
}

bool FecReceiver::seen_done(uint32_t id) const { return std::find(done_.begin(), done_.end(), id) != done_.end(); }

void FecReceiver::mark_done(uint32_t id) {
    done_.push_back(id);
    if (done_.size() > kDoneMemory) done_.pop_front();
}

void FecReceiver::on_parity(const Parity& p, std::vector<Bytes>& rebuilt) {
    if (seen_done(p.group)) return;
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Group& g) { return g.id == p.group; });
    if (it == pending_.end()) {
        Group g;
        g.id = p.group;
        g.k = p.k;
        g.shard_len = p.shard.size();
        for (size_t i = 0; i < p.k; ++i) {
            g.digests.push_back(p.digest(i));
            if (find(g.digests.back()) < 0) g.missing.push_back(uint8_t(i));
        }
        // Losses the parity is meant for are sparse. A group that lost more than a few lost
        // them to a queue overflowing (the sender outran the path), which no parity repairs
        // and more parity would only feed: left out of the loss the sender sizes parity by.
        if (g.missing.size() <= std::max<size_t>(1, p.k / 16)) {
            counters_.covered += p.k;
            counters_.missing += g.missing.size();
        } else {
            counters_.congested += g.missing.size();
        }
        if (g.missing.empty() || p.m == 0) {
            mark_done(p.group);
            return;
        }
        if (pending_.size() == kPendingGroups) {
            counters_.unrecoverable += pending_.front().missing.size();
            mark_done(pending_.front().id);
            pending_.pop_front();
        }
        pending_.push_back(std::move(g));
        it = std::prev(pending_.end());
    }
    // A parity that disagrees with the group's first (its size, its count) is not of this group.
    if (p.m == 0 || p.k != it->k || p.shard.size() != it->shard_len) return;
    for (auto& [index, bytes] : it->parities)
        if (index == p.index) return;
    it->parities.emplace_back(p.index, Bytes(p.shard.begin(), p.shard.end()));
    if (try_rebuild(*it, rebuilt)) {
        mark_done(it->id);
        pending_.erase(it);
    }
}

bool FecReceiver::try_rebuild(Group& g, std::vector<Bytes>& rebuilt) {
    size_t k = g.k, len = g.shard_len;
    // Data shards usable as they are; the rest (missing, or arrived before bytes were kept)
    // must come from parity.
    std::vector<Bytes> shards;
    std::vector<uint8_t> rows, unknown;
    std::vector<int> slot_of(k, -1);
    for (size_t i = 0; i < k; ++i) {
        int s = find(g.digests[i]);
        slot_of[i] = s;
        if (s < 0 || !slots_[s].has_bytes || size_t(slots_[s].len) + 2 > len) {
            unknown.push_back(uint8_t(i));
            continue;
        }
        Bytes shard(len, 0);
        shard[0] = uint8_t(slots_[s].len >> 8);
        shard[1] = uint8_t(slots_[s].len);
        std::memcpy(shard.data() + 2, bytes_of(size_t(s)), slots_[s].len);
        shards.push_back(std::move(shard));
        rows.push_back(uint8_t(i));
    }
    if (unknown.empty()) return true;  // everything came after all
    if (g.parities.size() < unknown.size()) return false;
    for (size_t i = 0; rows.size() < k; ++i) {
        shards.push_back(g.parities[i].second);
        rows.push_back(uint8_t(k + g.parities[i].first));
    }
    std::vector<const uint8_t*> in(k);
    for (size_t i = 0; i < k; ++i) in[i] = shards[i].data();
    std::vector<Bytes> out(unknown.size(), Bytes(len));
    std::vector<uint8_t*> outp(unknown.size());
    for (size_t i = 0; i < out.size(); ++i) outp[i] = out[i].data();
    if (!rebuild(k, rows, in.data(), unknown, len, outp.data())) {
        counters_.rejected += unknown.size();
        return true;
    }
    for (size_t i = 0; i < unknown.size(); ++i) {
        size_t idx = unknown[i];
        if (slot_of[idx] >= 0) continue;  // here already, only its bytes were not kept
        const Bytes& shard = out[i];
        size_t n = get_u16(shard.data());
        if (n < 4 || n + 2 > len || n > max_ || digest_of(ByteView(shard.data() + 2, n)) != g.digests[idx]) {
            ++counters_.rejected;
            continue;
        }
        Bytes d(shard.begin() + 2, shard.begin() + 2 + long(n));
        on_datagram(d);
        rebuilt.push_back(std::move(d));
        ++counters_.repaired;
    }
    return true;
}

bool FecReceiver::has_news() const {
    if (counters_.covered == 0) return false;
    Report r{uint32_t(counters_.covered), uint32_t(counters_.missing), uint32_t(counters_.repaired)};
    return !reported_once_ || r != reported_;
}

std::optional<Report> FecReceiver::take_report() {
    if (!has_news()) return std::nullopt;
    Report r{uint32_t(counters_.covered), uint32_t(counters_.missing), uint32_t(counters_.repaired)};
    reported_once_ = true;
    reported_ = r;
    return r;
}

}  // namespace corvane::core::fec
