/*
 * Turns the engine's statistics JSON into a one-line status. parse_stats fills a snapshot, and
 * make_status sets it against an earlier one to work out rates and builds both the line and its
 * change key. No state is kept here: the caller holds the previous snapshot and measures the
 * seconds between the two.
 */
#include "status_line.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

std::string format_bytes(uint64_t n) {
    const char* units[] = {"B", "KB", "MB", "GB"};
    double v = double(n);
    int u = 0;
    // 1536 becomes "1.5 KB" and 1023 stays "1023 B". Stopping at u == 3 keeps units[u] in range,
    // so larger counts stay in GB: 5 TB reads "5120.0 GB".
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

std::optional<StatsSnapshot> parse_stats(const std::string& json) {
    // The false turns parse exceptions off; bad text comes back as a discarded value, tested next.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("transport")) return std::nullopt;
    // A missing key, a negative number or a fraction reads as 0, so one odd field does not lose
    // the whole snapshot.
    auto u = [&](const char* k) {
        auto it = j.find(k);
        return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t(0);
    };
    auto s = [&](const char* k) {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    StatsSnapshot out;
    out.transport = s("transport");
    out.server = s("active_server");
    out.target_carriers = u("target_carriers");
    out.warm_carriers = u("warm_carriers");
    out.avg_rtt_ms = u("avg_rtt_ms");
    out.streams_open = u("open_streams");
    out.streams_opened = u("total_streams");
    out.tx_bytes = u("tx_bytes");
    out.rx_bytes = u("rx_bytes");
    out.state = s("state");
    return out;
}

namespace {

// The engine's state names as a person reads them.
std::string state_text(const std::string& state) {
    if (state == "starting") return "connecting";
    if (state == "reconnecting") return "reconnecting";
    if (state == "auth_refused") return "access token refused";
    if (state == "relay_unreachable") return "relay unreachable";
    return state;
}

// Counters restart with a new engine; a drop reads as no traffic.
uint64_t per_second(uint64_t now, uint64_t before, double secs) {
    // This has to come before the subtraction: the counters are unsigned, and a drop would wrap
    // round to a huge number. It also keeps a zero interval out of the division.
    if (now < before || secs <= 0) return 0;
    return uint64_t(std::llround(double(now - before) / secs));
}

std::string rate_text(const StatsSnapshot& now, const std::optional<StatsSnapshot>& prev, double secs) {
    if (!prev) return "rate -";
    uint64_t down = per_second(now.rx_bytes, prev->rx_bytes, secs);
    uint64_t up = per_second(now.tx_bytes, prev->tx_bytes, secs);
    // Both directions must be below the limit. 500 down and 2048 up reads "rate down 500 B/s up
    // 2.0 KB/s".
    if (down < kIdleRateBytesPerSec && up < kIdleRateBytesPerSec) return "rate idle";
    return "rate down " + format_bytes(down) + "/s up " + format_bytes(up) + "/s";
}

}  // namespace

StatusView make_status(const std::optional<StatsSnapshot>& now, const std::optional<StatsSnapshot>& prev,
                       double secs) {
    if (!now) return {"engine not running", "engine not running"};
    std::string head = now->transport + " " + now->server + " | carriers " + std::to_string(now->warm_carriers) + "/" +
                       std::to_string(now->target_carriers);
    // The normal case adds nothing, so a state appears in the line and the key only when it is
    // something other than ready.
    if (!now->state.empty() && now->state != "ready") head += " | " + state_text(now->state);
    std::string rate = rate_text(*now, prev, secs);
    std::string streams = "streams " + std::to_string(now->streams_open) + " open, " +
                          std::to_string(now->streams_opened) + " since start";
    StatusView v;
    v.line = head + " | rtt " + std::to_string(now->avg_rtt_ms) + " ms | " + rate + " | " + streams +
             " | wire down " + format_bytes(now->rx_bytes) + " up " + format_bytes(now->tx_bytes);
    // The first line has no rate yet; the idle line that follows it is no news.
    v.change_key = head + " | " + (prev ? rate : "rate idle") + " | " + streams;
    return v;
}
