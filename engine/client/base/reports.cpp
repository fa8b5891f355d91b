/*
 * Builds the JSON texts for statistics, benchmark results and errors. The functions fill an
 * ordered object and pass it to dump, which writes it on one line. Keys come out in the order they
 * are assigned, so moving an assignment changes the output.
 */
#include "client/base/reports.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace corvane::client {
namespace {

using Json = nlohmann::ordered_json;

// JSON has no NaN or infinity, so those become null, just like a time that was not measured. The
// key stays present either way.
Json number_or_null(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

// Invalid UTF-8 in names or messages is replaced instead of throwing. Should dump still throw, the
// caller gets an empty object and no exception.
std::string dump(const Json& j) {
    try {
        return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return kEmptyJson;
    }
}

}  // namespace

// With v = 1.2345 and decimals = 2 the scale is 100, and 123.45 rounds to 123, giving 1.23.
double round_to(double v, int decimals) {
    double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

std::string stats_to_json(const PoolStats& s) {
    Json j;
    j["transport"] = s.transport;
    j["active_server"] = s.active_server;
    j["target_carriers"] = s.target_carriers;
    j["warm_carriers"] = s.warm_carriers;
    j["avg_rtt_ms"] = s.avg_rtt_ms;
    j["total_streams"] = s.total_streams;
    j["tx_bytes"] = s.tx_bytes;
    j["rx_bytes"] = s.rx_bytes;
    j["blocked_trackers"] = s.blocked_trackers;
    j["open_streams"] = s.open_streams;
    // An empty state leaves the key out altogether, so a reader can tell "not said" from a real
    // state.
    if (!s.state.empty()) j["state"] = s.state;
    return dump(j);
}

std::string bench_to_json(const BenchReport& r) {
    Json j;
    j["raw_burst_secs"] = number_or_null(r.raw_burst_secs);
    j["corvane_burst_secs"] = number_or_null(r.corvane_burst_secs);
    j["raw_failures"] = r.raw_failures;
    j["corvane_failures"] = r.corvane_failures;
    j["burst_speedup"] = number_or_null(r.burst_speedup);
    Json origins = Json::array();
    for (const OriginResult& o : r.origins) {
        Json e;
        e["name"] = o.name;
        e["url"] = o.url;
        e["raw_secs"] = number_or_null(o.raw_secs);
        e["corvane_secs"] = number_or_null(o.corvane_secs);
        e["speedup"] = number_or_null(o.speedup);
        origins.push_back(std::move(e));
    }
    j["origins"] = std::move(origins);
    return dump(j);
}

std::string burst_to_json(const BurstReport& r) {
    Json j;
    j["mode"] = r.mode;
    j["burst_secs"] = number_or_null(r.burst_secs);
    j["failures"] = r.failures;
    // Made as an array up front, so a report without origins gives [] and not null.
    Json origins = Json::array();
    for (const OriginTime& o : r.origins) {
        Json e;
        e["name"] = o.name;
        e["url"] = o.url;
        e["secs"] = number_or_null(o.secs);
        origins.push_back(std::move(e));
    }
    j["origins"] = std::move(origins);
    return dump(j);
}

std::string error_to_json(const std::string& message) {
    Json j;
    j["error"] = message;
    return dump(j);
}

}  // namespace corvane::client
