// Everything a client can make the relay hold is bounded by one of these.
#pragma once
#include <chrono>
#include <cstddef>

namespace corvane::relay {

struct RelayLimits {
    // Server nonce out and client hello in, from accept on.
    std::chrono::milliseconds handshake_timeout{10'000};
    // Data or FIN for a stream whose OPEN has not been read yet is held this long.
    std::chrono::milliseconds open_wait{10'000};
    // Name resolution plus TCP connect to the target.
    std::chrono::milliseconds connect_timeout{10'000};
    // A session outlives its last carrier by this much, so a reconnecting client keeps its streams.
    std::chrono::milliseconds session_grace{30'000};
    // Out-of-order data held for one stream, each chunk counted with its overhead (see
    // memory_charge.h); past it the stream is reset. A client's carriers can each hold a
    // 128-frame queue plus socket buffers of several MiB on both ends, so on a fast path one
    // lagging carrier lets the others run tens of MiB ahead.
    size_t max_pending_bytes = 64u << 20;
    // Everything buffered for a client's streams (out of order and waiting for the target),
    // per session, per token and for the whole relay. The stream that would pass one is reset.
    size_t max_session_buffer = 128u << 20;
    size_t max_token_buffer = 256u << 20;
    size_t max_relay_buffer = size_t(1) << 30;
    // Sessions one token may have at once; a carrier that would start one more is closed.
    size_t max_sessions_per_token = 64;
    // Carriers one session may have at once; one more is closed. A client opens at most 32,
    // and the rest is room for replacements joining before the relay has seen the old ones die.
    size_t max_carriers_per_session = 64;
    // Descriptors of carriers, handshakes and target connections together; 0 picks a ceiling
    // below the process's RLIMIT_NOFILE. Past it new carriers are closed and OPENs reset.
    size_t max_descriptors = 0;
    // Of that ceiling, what the target connections of one token's sessions may hold; 0 picks
    // half of it, so that one token within its other budgets cannot take every
    // descriptor. Past it the token's OPENs are reset.
    size_t max_token_descriptors = 0;
    // Carriers still in their handshake, in total and from one source address.
    size_t max_handshakes = 1024;
    size_t max_handshakes_per_address = 64;
    // Handshakes one address may fail per minute (a burst of that many, then that rate):
    // past it the address's new connections are refused until it is under again. QUIC
    // connections that end without a login count, latency probes included; a carrier that
    // closes without sending anything does not.
    size_t max_failed_handshakes_per_minute = 240;
    // A carrier that has sent part of a frame must send the rest within this, or it is closed.
    std::chrono::milliseconds frame_timeout{30'000};
    // A carrier that has sent no whole frame for this long is closed. Clients PING every 15 s,
    // so this is three PINGs missed: the carrier is dead or its bytes go nowhere.
    std::chrono::milliseconds carrier_silence{45'000};
    // Refusals of one reason are logged at most once per interval, with their count.
    std::chrono::milliseconds refusal_log_interval{10'000};
    // In-order data waiting for a slow target; past it the carrier reader waits.
    size_t max_target_queue_bytes = 1u << 20;
    // Frames queued per carrier before senders wait. Kept short, like the kernel's unsent
    // bytes below: a long FIFO makes a small reply wait behind megabytes of a big one, while
    // streams waiting for room are let in one frame each in turn.
    size_t carrier_queue_frames = 8;
    // Bytes a carrier socket may hold that it has not sent yet (in flight does not count).
    int carrier_notsent_lowat = 32 * 1024;
    // Streams one session may have open at once, waiting for their OPEN included.
    size_t max_streams_per_session = 4096;
    // Of those, streams that have no OPEN yet.
    size_t max_unopened_streams = 256;
    // A stream that waits this long for a missing frame of the client's (lost with a carrier)
    // is reset, both ways.
    std::chrono::milliseconds stalled_stream_reset{8'000};
    // Target bytes read per data frame sent to the client.
    size_t target_read_chunk = 16'000;
};

}  // namespace corvane::relay
