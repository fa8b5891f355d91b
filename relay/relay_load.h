// What the relay holds right now, shared by everything that holds it: the process-wide
// allowances, the counts the load report shows, and the refusals by reason.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "relay/allowance.h"
#include "net/handshake_gate.h"
#include "relay/limits.h"
#include "relay/refusal_log.h"

namespace corvane::relay {

struct RelayLoad {
    explicit RelayLoad(const RelayLimits& limits);

    // Bytes buffered for every stream of every client.
    const std::shared_ptr<Allowance> memory;
    // Descriptors of carriers, handshakes and target connections.
    const std::shared_ptr<Allowance> descriptors;
    // The share of those one token's sessions may hold together.
    const size_t token_descriptors;
    // Tokens with live sessions, for the fair share of `memory` under pressure.
    const std::shared_ptr<std::atomic<size_t>> active_tokens = std::make_shared<std::atomic<size_t>>(0);
    const std::shared_ptr<net::HandshakeGate> handshakes;
    std::atomic<size_t> carriers{0};
    std::atomic<size_t> streams{0};
    RefusalLog refusals;
    // Counted by the QUIC side, which serves its own connections and streams.
    std::atomic<size_t> quic_connections{0};
    std::atomic<size_t> quic_streams{0};
    // Payload bytes carried since the start, both tiers.
    std::atomic<uint64_t> bytes_to_targets{0};
    std::atomic<uint64_t> bytes_from_targets{0};
    // Parity beside QUIC packets, added as each connection that used it ends.
    std::atomic<uint64_t> quic_parity_connections{0};
    std::atomic<uint64_t> quic_parity_bytes_sent{0};
    std::atomic<uint64_t> quic_datagrams_rebuilt{0};
};

// Holds one count up for as long as it lives.
class CountHold {
public:
    explicit CountHold(std::atomic<size_t>& n) : n_(n) { n_.fetch_add(1, std::memory_order_relaxed); }
    ~CountHold() { n_.fetch_sub(1, std::memory_order_relaxed); }
    CountHold(const CountHold&) = delete;
    CountHold& operator=(const CountHold&) = delete;

private:
    std::atomic<size_t>& n_;
};

// The refusal a handshake gate's verdict stands for, and its words for the log.
struct GateRefusal {
    Refusal reason;
    std::string_view text;
};
GateRefusal gate_refusal(net::HandshakeGate::Verdict verdict);

// One line: sessions, carriers, streams, bytes buffered, descriptors, refusals by reason.
std::string load_report(const RelayLoad& load, size_t sessions);

// Descriptors the process has open now (from /proc/self/fd); 0 when that cannot be read.
size_t open_descriptors();

// The ceiling used when none is given: below the process's soft RLIMIT_NOFILE by a margin
// left for the listeners, the log, name resolution and the QUIC side.
size_t default_descriptor_ceiling();

}  // namespace corvane::relay
