// Parity beside the packets (core/fec): what leaves is grouped and followed by parity; what
// arrives is remembered, and a datagram the parity shows missing is rebuilt and read as if it
// had arrived, before the peer's loss detection resends it. Runs on the connection's strand.
#include <sys/socket.h>

#include <algorithm>
#include <asio/post.hpp>

#include "core/fec/fec_wire.h"
#include "net/quic/connection_driver.h"

namespace corvane::quic {
namespace {

namespace fec = core::fec;

// How often the receiver tells the sender what it missed, while there is news.
constexpr auto kReportInterval = std::chrono::milliseconds(100);
// A group waits for more datagrams at most an eighth of a round trip (the peer's loss
// detection allows 9/8 of one), within these bounds.
constexpr auto kMinGroupAge = std::chrono::milliseconds(1);
constexpr auto kMaxGroupAge = std::chrono::milliseconds(25);

// An open group closes this long after its first datagram.
std::chrono::nanoseconds group_age_limit(std::chrono::nanoseconds srtt) {
    return std::clamp<std::chrono::nanoseconds>(srtt / 8, kMinGroupAge, kMaxGroupAge);
}

}  // namespace

void ConnectionDriver::enable_fec() {
    asio::post(strand_, [c = shared_from_this()] { c->fec_start(true); });
}

void ConnectionDriver::offer_fec() {
    asio::post(strand_, [c = shared_from_this()] { c->fec_start(false); });
}

void ConnectionDriver::fec_start(bool sending) {
    if (closed_) return;
    if (!fec_) fec_ = std::make_unique<Fec>(kDatagramSize);
    if (sending && !fec_->sending) {
        fec_->sending = true;
        // An empty report tells the peer at once that this end sends parity too.
        Bytes hello = fec::build_report(peer_cid(), fec::Report{});
        (void)send_datagram(hello.data(), hello.size());
    }
    fec_publish();
}

FecCounters ConnectionDriver::fec_counters() const {
    std::lock_guard lk(info_mu_);
    return fec_published_;
}

void ConnectionDriver::fec_publish() {
    if (!fec_) return;
    const auto& s = fec_->sender.counters();
    const auto& r = fec_->receiver.counters();
    FecCounters c;
    c.enabled = fec_->sending;
    c.parity_datagrams = s.parity_datagrams;
    c.parity_bytes = s.parity_bytes;
    c.repaired = r.repaired;
    c.rejected = r.rejected;
    c.loss_estimate = fec_->sender.loss_rate();
    std::lock_guard lk(info_mu_);
    fec_published_ = c;
}

ByteView ConnectionDriver::peer_cid() const {
    const ngtcp2_cid* cid = ngtcp2_conn_get_dcid(conn_);
    return ByteView(cid->data, cid->datalen);
}

bool ConnectionDriver::fec_intercept(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from) {
    ByteView d(data, len);
    if (!fec::is_fec_datagram(d)) {
        if (fec_) fec_->receiver.on_datagram(d);
        return false;
    }
    if (!fec_ || !handshake_done_) return true;  // not agreed: nothing of ours to act on
    auto parsed = fec::parse_fec(d);
    if (parsed.kind == fec::Parsed::Bad) return true;
    fec_->sending = true;  // the peer sends parity, so it takes ours
    if (parsed.kind == fec::Parsed::ReportKind) {
        fec_->sender.on_report(parsed.report);
    } else if (parsed.kind == fec::Parsed::ParityKind) {
        std::vector<Bytes> rebuilt;
        fec_->receiver.on_parity(parsed.parity, rebuilt);
        for (const auto& r : rebuilt) {
            if (closed_) break;
            read_packet(r.data(), r.size(), from);
        }
    }
    return true;  // published after the flush that follows every arrival
}

void ConnectionDriver::fec_on_built(const uint8_t* p, size_t n) {
    if (!fec_ || !fec_->sending || !handshake_done_) return;
    if (fec_->sender.add(ByteView(p, n), now_ts())) fec_close_group(false);
}

void ConnectionDriver::fec_close_group(bool idle) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    // Where the group sits: data queued beyond the window keeps the path busy after a loss.
    fec::Phase phase = fec::Phase::Idle;
    if (!idle) {
        uint64_t unsent = 0;
        for (const auto& s : sendable_)
            if (!s->send_dropped) unsent += s->send.queued_end() - s->send.send_off();
        if (unsent > 0) phase = unsent > st.cwnd ? fec::Phase::Bulk : fec::Phase::Tail;
    }
    fec::PathCost path;
    path.round_trip_s = double(st.smoothed_rtt) / 1e9;
    // The path's rate as delivered; the pacing rate until there is a sample.
    double bytes_per_s = st.delivery_rate_sec ? double(st.delivery_rate_sec) : st.pacing_rate * 1e9;
    path.datagram_s = bytes_per_s > 0 ? double(kDatagramSize) / bytes_per_s : 0;
    fec_->sender.close(phase, path, peer_cid(), fec_->out);
}

void ConnectionDriver::fec_send_out() {
    if (!fec_ || fec_->out.empty() || !pending_.empty()) return;
    // A full socket buffer drops parity: it counts as lost, and the sender's loss detection
    // repairs as it would without parity.
    for (const auto& d : fec_->out) {
        if (send_datagram(d.data(), d.size())) sent_bytes_ += d.size();
    }
    fec_->out.clear();
}

void ConnectionDriver::fec_after_flush(bool idle) {
    if (!fec_ || !fec_->sending || closed_ || !handshake_done_) return;
    const ngtcp2_tstamp ts = now_ts();
    const auto now = from_ts(ts);
    if (fec_->sender.group_open()) {
        auto age = std::chrono::nanoseconds(ts - fec_->sender.opened_at_ns());
        if (idle || age >= group_age_limit(smoothed_rtt())) fec_close_group(idle);
    }
    if (now - fec_->last_report >= kReportInterval) {
        if (auto r = fec_->receiver.take_report()) {
            Bytes d = fec::build_report(peer_cid(), *r);
            (void)send_datagram(d.data(), d.size());
            fec_->last_report = now;
        }
    }
    fec_send_out();
    fec_publish();
    // Wake up for an open group's deadline or a report that waits for its interval.
    if (fec_->timer_armed) return;
    Clock::time_point at = Clock::time_point::max();
    if (fec_->sender.group_open()) at = from_ts(fec_->sender.opened_at_ns()) + group_age_limit(smoothed_rtt());
    if (fec_->receiver.has_news()) at = std::min(at, fec_->last_report + kReportInterval);
    if (at == Clock::time_point::max()) return;
    fec_->timer_armed = true;
    fec_timer_.expires_at(std::max(at, now));
    std::weak_ptr<ConnectionDriver> weak = weak_from_this();
    fec_timer_.async_wait([weak](std::error_code ec) {
        auto c = weak.lock();
        if (!c || ec) return;
        c->fec_on_timer();
    });
}

void ConnectionDriver::fec_on_timer() {
    if (!fec_ || closed_) return;
    fec_->timer_armed = false;
    fec_after_flush(false);
}

}  // namespace corvane::quic
