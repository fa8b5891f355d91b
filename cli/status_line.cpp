#include "status_line.h"

#include <cstdio>
#include <nlohmann/json.hpp>

std::string format_bytes(uint64_t n) {
    const char* units[] = {"B", "KB", "MB", "GB"};
    double v = double(n);
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

std::string status_line_from_stats(const std::string& json) {
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("transport")) return "engine not running";
    auto u = [&](const char* k) { return j.value(k, uint64_t(0)); };
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s %s | carriers %llu/%llu | rtt %llu ms | streams %llu | tx %s | rx %s",
                  j.value("transport", std::string()).c_str(), j.value("active_server", std::string()).c_str(),
                  (unsigned long long)u("warm_carriers"), (unsigned long long)u("target_carriers"),
                  (unsigned long long)u("avg_rtt_ms"), (unsigned long long)u("total_streams"),
                  format_bytes(u("tx_bytes")).c_str(), format_bytes(u("rx_bytes")).c_str());
    return buf;
}
