// Refusals by reason: counted always, logged at most once per interval per reason, so a
// flood of them costs a line per interval and the line says how many there were.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/log.h"

namespace corvane::relay {

enum class Refusal : size_t {
    Hello,                 // a carrier whose hello failed (bad token or mac, not a hello, too slow)
    Login,                 // a QUIC client whose login failed (not a login, bad mac, unknown token)
    Handshakes,            // too many handshakes at once
    HandshakesPerAddress,  // too many handshakes from one address
    FailedHandshakes,      // an address that failed too many handshakes lately
    Descriptors,           // the descriptor ceiling
    TokenDescriptors,      // one token's share of it
    SessionsPerToken,
    CarriersPerSession,
    StreamsPerSession,
    StreamMemory,
    SessionMemory,
    TokenMemory,
    RelayMemory,
    BadData,       // a data frame that does not decode or inflates past the largest chunk
    FrameTimeout,  // a carrier stopped in the middle of a frame
    FrameAuth,     // a carrier's frame failed its tag (altered, replayed or spliced on the way)
    Silent,        // a carrier that sent nothing, not even a PING, for the silence limit
    kCount
};

std::string_view refusal_name(Refusal r);

class RefusalLog {
public:
    explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}

    // Counts one refusal. The first of a reason in an interval is logged at once, with
    // `detail`; the ones after it only as a count, by the next logged line or flush().
    void note(Refusal r, const Logger& log, std::string_view detail);
    // Logs the counts not logged yet whose interval has passed.
    void flush(const Logger& log);

    uint64_t total(Refusal r) const { return totals_[size_t(r)].load(std::memory_order_relaxed); }
    // "reason=count ..." for every reason refused at least once, or "none".
    std::string summary() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point last_line{};
        uint64_t unlogged = 0;
    };

    const std::chrono::milliseconds interval_;
    std::array<std::atomic<uint64_t>, size_t(Refusal::kCount)> totals_{};
    std::mutex m_;
    std::array<Pending, size_t(Refusal::kCount)> pending_{};
};

}  // namespace corvane::relay
