// A connection's congestion state as one line of text, every kTraceInterval, for finding what
// holds a transfer's rate on a long path: the controller (cwnd, pacing), the peer's credit,
// the application's buffers, or our own send loop. Off unless CORVANE_QUIC_TRACE=1 is set in
// the environment of the engine or the relay; the line names the peer's address, nothing more.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::quic {

inline constexpr std::chrono::milliseconds kTraceInterval{100};

// Why each run of the send loop stopped, counted since the last trace line.
struct SendStops {
    uint64_t cwnd_or_pacing = 0;  // the library had nothing it was allowed to send now
    uint64_t nothing_queued = 0;  // no stream had bytes (or only credit-blocked ones)
    uint64_t burst_full = 0;      // the burst reached its datagram limit
    uint64_t socket_full = 0;     // the kernel refused the burst
    uint64_t stream_blocked = 0;  // a stream ran out of the peer's stream credit
    uint64_t conn_blocked = 0;    // send-loop steps with the peer's connection credit used up
};

struct CcSample {
    const char* role;  // "client" or "server"
    std::string peer;  // address:port
    uint64_t ms;       // since the handshake completed
    uint64_t interval_ms;  // since the last line
    // From the library's congestion controller and RTT estimator.
    uint64_t cwnd, bytes_in_flight, ssthresh;
    uint64_t srtt_us, min_rtt_us, latest_rtt_us;
    uint64_t delivery_rate_Bps;  // bytes per second
    double pacing_Bpns;          // bytes per nanosecond
    uint64_t pto_count;
    // Send side: the peer's credit left for the connection, bytes the application queued and
    // not yet acknowledged, and the part of them not yet put in any packet.
    uint64_t peer_credit_left, app_unacked, app_unsent;
    // Receive side: the credit this end still grants the peer for the connection, and bytes
    // received but not yet read by the application.
    uint64_t own_credit_left, app_unread;
    // Since the last line: UDP payload bytes sent, stream bytes sent for the first time.
    uint64_t sent_bytes, new_stream_bytes;
    SendStops stops;
    // Parity beside the packets, when agreed: the loss rate towards the peer, and totals so
    // far of parity bytes sent and of datagrams missed and rebuilt on arrival.
    bool fec = false;
    double fec_loss = 0;
    uint64_t fec_parity_bytes = 0, fec_missing = 0, fec_repaired = 0;
};

// One line, no newline: "quic trace <role> <peer> t=... cwnd=... ...".
std::string format_cc_trace(const CcSample& s);

// CORVANE_QUIC_TRACE=1 in the environment; read once.
bool cc_trace_enabled();

}  // namespace corvane::quic
