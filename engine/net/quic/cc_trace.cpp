/*
 * Formats one CcSample as a line of key=value text, with rates converted to kilobits per second,
 * and answers from the environment whether tracing is on. The formatter keeps no state, so
 * interval rates rest wholly on the byte counts and interval_ms in the sample.
 */
#include "net/quic/cc_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::quic {
namespace {

// Bits per millisecond equal kilobits per second: 12,500 bytes in 100 ms give 1,000. An empty
// interval gives 0 instead of a division by zero.
uint64_t kbit_per_s(uint64_t bytes, uint64_t ms) { return ms ? bytes * 8 / ms : 0; }

}  // namespace

std::string format_cc_trace(const CcSample& s) {
    char line[640];
    // One byte per nanosecond is 8,000,000 kbit/s, so 0.125 prints as 1,000,000.
    uint64_t pacing_kbps = uint64_t(s.pacing_Bpns * 8e6);
    // Arguments must follow the format's order and types, hence the casts for %llu. An ssthresh of
    // UINT64_MAX prints as 0, and text past 639 characters is cut off.
    std::snprintf(line, sizeof line,
                  "quic trace %s %s t=%llu cwnd=%llu inflight=%llu ssthresh=%llu srtt_ms=%.1f min_rtt_ms=%.1f "
                  "latest_rtt_ms=%.1f delivery_kbps=%llu pacing_kbps=%llu pto=%llu peer_credit=%llu "
                  "app_unacked=%llu app_unsent=%llu own_credit=%llu app_unread=%llu sent_kbps=%llu new_kbps=%llu "
                  "stops=cwnd:%llu,idle:%llu,burst:%llu,sock:%llu,stream_fc:%llu,conn_fc:%llu",
                  s.role, s.peer.c_str(), (unsigned long long)s.ms, (unsigned long long)s.cwnd,
                  (unsigned long long)s.bytes_in_flight,
                  (unsigned long long)(s.ssthresh == UINT64_MAX ? 0 : s.ssthresh), double(s.srtt_us) / 1e3,
                  double(s.min_rtt_us) / 1e3, double(s.latest_rtt_us) / 1e3,
                  (unsigned long long)(s.delivery_rate_Bps * 8 / 1000), (unsigned long long)pacing_kbps,
                  (unsigned long long)s.pto_count, (unsigned long long)s.peer_credit_left,
                  (unsigned long long)s.app_unacked, (unsigned long long)s.app_unsent,
                  (unsigned long long)s.own_credit_left, (unsigned long long)s.app_unread,
                  (unsigned long long)kbit_per_s(s.sent_bytes, s.interval_ms),
                  (unsigned long long)kbit_per_s(s.new_stream_bytes, s.interval_ms),
                  (unsigned long long)s.stops.cwnd_or_pacing, (unsigned long long)s.stops.nothing_queued,
                  (unsigned long long)s.stops.burst_full, (unsigned long long)s.stops.socket_full,
                  (unsigned long long)s.stops.stream_blocked, (unsigned long long)s.stops.conn_blocked);
    // Copied out before the parity part below reuses the same array.
    std::string out = line;
    if (s.fec) {
        std::snprintf(line, sizeof line, " fec_loss=%.4f fec_parity_bytes=%llu fec_missing=%llu fec_repaired=%llu",
                      s.fec_loss, (unsigned long long)s.fec_parity_bytes, (unsigned long long)s.fec_missing,
                      (unsigned long long)s.fec_repaired);
        out += line;
    }
    return out;
}

bool cc_trace_enabled() {
    // The static is set on the first call, even if several threads race to it, so later changes to
    // the environment have no effect. Values other than exactly "1" leave tracing off.
    static const bool on = [] {
        const char* v = std::getenv("CORVANE_QUIC_TRACE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

}  // namespace corvane::quic
