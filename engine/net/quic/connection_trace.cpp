// The congestion trace: one line on standard error every kTraceInterval while the connection
// is open, when CORVANE_QUIC_TRACE=1 (see cc_trace.h). Runs on the connection's strand.
#include <cstdio>

#include "net/endpoint_text.h"
#include "net/quic/connection_driver.h"

namespace corvane::quic {

// Resets the baselines of the trace: both clocks, the byte counters and the stop reasons. The
// timer's expiry is set to the start time without waiting on it, because arm_trace() adds one
// interval to whatever expiry it finds.
void ConnectionDriver::start_trace() {
    trace_start_ = trace_last_ = Clock::now();
    sent_bytes_ = new_stream_bytes_ = 0;
    stops_ = SendStops{};
    trace_timer_.expires_at(trace_start_);
    arm_trace();
}

void ConnectionDriver::arm_trace() {
    // Counts from the previous expiry, not from now, so a late handler does not shift later lines:
    // a line due at T that runs 3 ms late is still followed by one due at T + kTraceInterval.
    trace_timer_.expires_at(trace_timer_.expiry() + kTraceInterval);
    std::weak_ptr<ConnectionDriver> weak = weak_from_this();
    trace_timer_.async_wait([weak](std::error_code ec) {
        auto c = weak.lock();
        if (!c || ec || c->closed_ || !c->conn_) return;
        c->write_trace();
        c->arm_trace();
    });
}

void ConnectionDriver::write_trace() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto now = Clock::now();
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    uint64_t unsent = 0, unread = 0;
    for (const auto& [id, s] : streams_) {
        // Bytes queued but not yet handed to ngtcp2. A stream whose sending was dropped is left
        // out, since its remainder will not go out.
        if (!s->send_dropped) unsent += s->send.queued_end() - s->send.send_off();
        unread += s->recv.buffered();
    }
    CcSample smp{};
    smp.role = server_ ? "server" : "client";
    smp.peer = net::endpoint_text(remote_);
    smp.ms = uint64_t(duration_cast<milliseconds>(now - trace_start_).count());
    smp.interval_ms = uint64_t(duration_cast<milliseconds>(now - trace_last_).count());
    smp.cwnd = st.cwnd;
    smp.bytes_in_flight = st.bytes_in_flight;
    smp.ssthresh = st.ssthresh;
    // ngtcp2 reports times in nanoseconds: 25,000,000 becomes 25,000 us.
    smp.srtt_us = st.smoothed_rtt / 1000;
    // UINT64_MAX is the value before the first RTT sample; it is shown as 0.
    smp.min_rtt_us = st.min_rtt == UINT64_MAX ? 0 : st.min_rtt / 1000;
    smp.latest_rtt_us = st.latest_rtt / 1000;
    smp.delivery_rate_Bps = st.delivery_rate_sec;
    smp.pacing_Bpns = st.pacing_rate;
    smp.pto_count = st.pto_count;
    smp.peer_credit_left = ngtcp2_conn_get_max_data_left(conn_);
    smp.app_unacked = conn_buffered_;
    smp.app_unsent = unsent;
    smp.own_credit_left = conn_granted_ > conn_received_ ? conn_granted_ - conn_received_ : 0;
    smp.app_unread = unread;
    smp.sent_bytes = sent_bytes_;
    smp.new_stream_bytes = new_stream_bytes_;
    smp.stops = stops_;
    if (fec_) {
        smp.fec = true;
        smp.fec_loss = fec_->sender.loss_rate();
        smp.fec_parity_bytes = fec_->sender.counters().parity_bytes;
        smp.fec_missing = fec_->receiver.counters().missing;
        smp.fec_repaired = fec_->receiver.counters().repaired;
    }
    std::fprintf(stderr, "%s\n", format_cc_trace(smp).c_str());
    trace_last_ = now;
    // Zeroed after printing, so these counters cover one interval, the one interval_ms measures.
    sent_bytes_ = new_stream_bytes_ = 0;
    stops_ = SendStops{};
}

}  // namespace corvane::quic
