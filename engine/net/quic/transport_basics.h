// What every part of the QUIC transport shares: the clock ngtcp2 is driven with, randomness,
// the limits a connection runs under, and timers used as wake-up signals.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/quic/udp_batch.h"

namespace corvane::quic {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// Every datagram is this size, with path-MTU discovery off: this ngtcp2 release cannot recover
// from a path-MTU drop after discovery.
inline constexpr size_t kDatagramSize = 1280;
inline constexpr uint64_t kStreamWindow = 8ull << 20;
// Several stream windows: a few streams whose readers have paused cannot hold the whole
// connection window and stall every other stream.
inline constexpr uint64_t kConnWindow = 4 * kStreamWindow;
inline constexpr uint64_t kSendBufferCap = 16ull << 20;  // unacknowledged bytes per connection
// A writer may queue this much beyond the peer's stream credit, so the next packet is ready
// the moment credit arrives.
inline constexpr uint64_t kSendSlack = 256 << 10;
inline constexpr size_t kMaxChunk = 256 << 10;  // bytes one queued send chunk holds at most
inline constexpr uint64_t kPeerBidiStreams = 512;
// A relay lets one client keep many more proxied connections open at once than the client
// lets the relay open: every local connection of a laptop is one stream.
inline constexpr uint64_t kServerPeerBidiStreams = 8192;
inline constexpr size_t kCidLen = 18;    // fixed, so the server can route short headers
inline constexpr size_t kRecvBatch = 64;  // receive calls per wake-up (each may carry many datagrams)
// Datagrams built per burst and handed to the kernel in one call (within kMaxBatchBytes).
inline constexpr size_t kBurstDatagrams = kMaxBatchBytes / kDatagramSize;

// ngtcp2 timestamps are steady-clock nanoseconds, so an expiry is a time point directly.
uint64_t now_ts();
Clock::time_point from_ts(uint64_t ts);

void rand_bytes(uint8_t* p, size_t n);

// A connection ID as a map key.
inline std::string cid_key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A timer used as a signal: it never expires on its own and wait_signal returns when someone
// cancels it, so a waiter always re-checks its condition.
inline void make_signal(asio::steady_timer& t) { t.expires_at(Clock::time_point::max()); }
asio::awaitable<void> wait_signal(asio::steady_timer& t);

}  // namespace corvane::quic
