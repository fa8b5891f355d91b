#include "linkem/link_model.h"

#include <algorithm>
#include <cmath>

namespace corvane::linkem {

LinkModel::LinkModel(const DirectionSettings& settings, uint64_t seed) : s_(settings), rng_(seed) {
    if (!(s_.rate_bps > 0)) s_.rate_bps = 1e12;
}

double LinkModel::uniform() { return double(rng_() >> 11) * 0x1.0p-53; }

// Uniform in [-jitter, +jitter], never so negative that a packet leaves before it was sent.
Nanos LinkModel::random_offset() {
    double j = double(s_.jitter.count());
    auto v = Nanos(std::llround((uniform() * 2.0 - 1.0) * j));
    return std::max(v, -s_.delay);
}

// Segments span 4..8 jitters while values differ by at most 2 jitters, so the
// slope stays >= -0.5: release = t + delay + offset(t) keeps increasing with t.
Nanos LinkModel::jitter_offset(Nanos t) {
    if (s_.jitter.count() <= 0) return Nanos(0);
    auto span = [this] {
        double j = double(s_.jitter.count());
        return Nanos(std::llround(j * (4.0 + 4.0 * uniform())));
    };
    if (!have_segment_ || t - t1_ > 8 * s_.jitter) {
        // Fresh start after a long idle gap: the previous release lies more than
        // 8 jitters back, further than any offset change, so order still holds.
        have_segment_ = true;
        t0_ = t;
        v0_ = random_offset();
        t1_ = t0_ + span();
        v1_ = random_offset();
    }
    while (t > t1_) {
        t0_ = t1_;
        v0_ = v1_;
        t1_ = t0_ + span();
        v1_ = random_offset();
    }
    double frac = double((t - t0_).count()) / double((t1_ - t0_).count());
    return v0_ + Nanos(std::llround(frac * double((v1_ - v0_).count())));
}

void LinkModel::drain_serialiser(Nanos now) {
    while (!in_serialiser_.empty() && in_serialiser_.front().first <= now) {
        backlog_ -= in_serialiser_.front().second;
        in_serialiser_.pop_front();
    }
}

uint64_t LinkModel::backlog_bytes(Nanos now) {
    drain_serialiser(now);
    return backlog_;
}

PushResult LinkModel::push(size_t size, Nanos now) {
    PushResult r;
    r.id = next_id_++;
    counters_.packets_in++;
    counters_.bytes_in += size;

    drain_serialiser(now);
    // Drop-tail; an empty queue always takes one packet, however large.
    if (backlog_ > 0 && backlog_ + size > s_.queue_bytes) {
        counters_.queue_dropped++;
        r.verdict = Verdict::QueueFull;
        return r;
    }
    auto tx_time = Nanos(std::llround(double(size) * 8e9 / s_.rate_bps));
    Nanos start = std::max(now, tx_free_);
    Nanos done = start + tx_time;
    tx_free_ = done;
    in_serialiser_.emplace_back(done, size);
    backlog_ += size;

    // Lost after serialisation: the packet still used its share of the link.
    if (s_.loss > 0 && uniform() < s_.loss) {
        counters_.lost++;
        r.verdict = Verdict::Lost;
        return r;
    }
    Nanos offset = s_.reorder ? (s_.jitter.count() > 0 ? random_offset() : Nanos(0)) : jitter_offset(done);
    r.release = done + s_.delay + offset;
    delay_line_.push(Departure{r.id, size, r.release});
    return r;
}

void LinkModel::pop_ready(Nanos now, std::vector<Departure>& out) {
    while (!delay_line_.empty() && delay_line_.top().release <= now) {
        const Departure& d = delay_line_.top();
        counters_.packets_out++;
        counters_.bytes_out += d.size;
        out.push_back(d);
        delay_line_.pop();
    }
}

std::vector<Departure> LinkModel::pop_ready(Nanos now) {
    std::vector<Departure> out;
    pop_ready(now, out);
    return out;
}

std::optional<Nanos> LinkModel::next_release() const {
    if (delay_line_.empty()) return std::nullopt;
    return delay_line_.top().release;
}

}  // namespace corvane::linkem
