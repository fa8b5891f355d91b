// The one-line summary of the engine statistics that `corvane run` shows.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

struct StatsSnapshot {
    std::string transport;
    std::string server;
    uint64_t target_carriers = 0;
    uint64_t warm_carriers = 0;
    uint64_t avg_rtt_ms = 0;
    uint64_t streams_open = 0;
    uint64_t streams_opened = 0;  // since start
    uint64_t tx_bytes = 0;        // wire bytes, frame headers and encryption included
    uint64_t rx_bytes = 0;
    std::string state;  // "ready", "reconnecting", ...; empty from an engine that does not say
};

// Nothing when the text is not a statistics object (no engine running reports "{}").
std::optional<StatsSnapshot> parse_stats(const std::string& json);

struct StatusView {
    std::string line;
    // The parts whose change is worth a new line when the output is not a terminal: everything
    // but the round-trip time and the byte totals, which move with every keep-alive.
    std::string change_key;
};

// `prev` is the snapshot taken `secs` seconds earlier, for the rate; none on the first call.
StatusView make_status(const std::optional<StatsSnapshot>& now, const std::optional<StatsSnapshot>& prev,
                       double secs);

// Byte counts as B, KB, MB or GB text, base 1024.
std::string format_bytes(uint64_t n);
// Below this many bytes a second in both directions the rate shows as "idle" (keep-alives).
inline constexpr uint64_t kIdleRateBytesPerSec = 1024;
