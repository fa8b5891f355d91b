// Racing the relays: QUIC handshake first, the TCP greeting (server nonce) as fallback.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/blocking_job.h"
#include "core/result.h"

namespace corvane::client {

inline constexpr auto kTcpGrace = std::chrono::milliseconds(400);
inline constexpr std::string_view kErrDnsFailed = "dns failed";
inline constexpr std::string_view kErrQuicProbeTimeout = "quic probe timeout";

struct PopProbeResult {
    bool ok = false;
    uint64_t latency_ms = 0;
    std::string pop;
    std::string transport;  // "quic-bbr", "tcp" or "unreachable"
};

// Blocking: connect and read the relay's 32-byte greeting; nothing is written.
Result<uint64_t> probe_tcp_nonce(const std::string& addr, std::chrono::milliseconds timeout);

// What the race runs for each relay; replaceable so the race itself can be tested.
struct ProbeContext {
    std::weak_ptr<void> keepalive;          // owner of the executor (weak: no cycle through tasks)
    std::shared_ptr<JobTracker> jobs;       // blocking jobs still running
};

asio::awaitable<Result<uint64_t>> probe_quic(std::string addr, std::chrono::milliseconds timeout, ProbeContext ctx);
asio::awaitable<PopProbeResult> probe_one(std::string pop, std::chrono::milliseconds timeout, ProbeContext ctx);

// The first QUIC answer wins at once; a TCP answer wins if no QUIC answer follows within
// 400 ms. No result when nothing qualifies by the deadline.
asio::awaitable<std::optional<PopProbeResult>> select_fastest_pop_async(std::vector<std::string> pops,
                                                                        std::chrono::milliseconds timeout,
                                                                        ProbeContext ctx);
// Same, on a private two-thread executor; waits for running blocking probes before returning.
std::optional<PopProbeResult> select_fastest_pop(const std::vector<std::string>& pops,
                                                 std::chrono::milliseconds timeout);

}  // namespace corvane::client
