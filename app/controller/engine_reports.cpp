/*
 * Turns the engine's JSON text into PoolStats and BenchReport records, all or nothing. Both
 * decoders parse the text into an object first, then pull out each field with a small typed reader
 * that returns false on a missing key or a wrong type. One false from a reader makes the whole
 * decode return nullopt, so callers get no half-filled record. The readers leave their output
 * untouched when they fail.
 */
#include "engine_reports.h"

#include <nlohmann/json.hpp>

namespace corvane::app {
namespace {

using json = nlohmann::json;

bool readText(const json& o, const char* key, QString& out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

// The parser stores non-negative integers as unsigned, so that form is checked first and must fit
// in int64_t. 9223372036854775807 is accepted, while 9223372036854775808 is refused because the
// cast would turn it negative.
bool readSigned(const json& o, const char* key, int64_t& out) {
    const auto it = o.find(key);
    if (it == o.end()) return false;
    if (it->is_number_unsigned()) {
        if (it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
        out = int64_t(it->get<uint64_t>());
        return true;
    }
    // Only negative integers get this far and pass; a number written with a fraction, such as 4.0,
    // is a float and fails.
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
}

// A negative number is stored as signed and a fractional one as float, so -1 and 3.0 both fail
// here.
bool readUnsigned(const json& o, const char* key, uint64_t& out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number_unsigned()) return false;
    out = it->get<uint64_t>();
    return true;
}

// A number, or null for "none"; any other type fails.
bool readOptionalNumber(const json& o, const char* key, std::optional<double>& out) {
    const auto it = o.find(key);
    if (it == o.end()) return false;
    if (it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

std::optional<json> parseObject(const QByteArray& text) {
    // The last argument turns parse exceptions off: malformed text comes back as a discarded
    // value, which the next check maps to nullopt.
    auto doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

}  // namespace

// Only the carrier target is filled in; the other fields keep the defaults of the struct, so the
// counters read zero.
PoolStats idleStats(int64_t targetCarriers) {
    PoolStats s;
    s.target_carriers = targetCarriers;
    return s;
}

std::optional<PoolStats> decodePoolStats(const QByteArray& text) {
    const auto doc = parseObject(text);
    if (!doc) return std::nullopt;
    PoolStats s;
    // The chain stops at the first field that fails. By then s may be partly filled, but it is
    // local and is dropped.
    const bool ok = readText(*doc, "transport", s.transport) && readText(*doc, "active_server", s.active_server) &&
                    readSigned(*doc, "target_carriers", s.target_carriers) &&
                    readSigned(*doc, "warm_carriers", s.warm_carriers) &&
                    readUnsigned(*doc, "avg_rtt_ms", s.avg_rtt_ms) &&
                    readUnsigned(*doc, "total_streams", s.total_streams) && readUnsigned(*doc, "tx_bytes", s.tx_bytes) &&
                    readUnsigned(*doc, "rx_bytes", s.rx_bytes) &&
                    readUnsigned(*doc, "blocked_trackers", s.blocked_trackers);
    if (!ok) return std::nullopt;
    return s;
}

std::optional<BenchReport> decodeBenchReport(const QByteArray& text) {
    const auto doc = parseObject(text);
    if (!doc) return std::nullopt;
    BenchReport r;
    if (!readOptionalNumber(*doc, "raw_burst_secs", r.raw_burst_secs) ||
        !readOptionalNumber(*doc, "corvane_burst_secs", r.corvane_burst_secs) ||
        !readOptionalNumber(*doc, "burst_speedup", r.burst_speedup) ||
        !readUnsigned(*doc, "raw_failures", r.raw_failures) ||
        !readUnsigned(*doc, "corvane_failures", r.corvane_failures))
        return std::nullopt;
    const auto origins = doc->find("origins");
    if (origins == doc->end() || !origins->is_array()) return std::nullopt;
    // An empty array is a valid report without origins, but one malformed entry rejects the whole
    // report, including the origins already read.
    for (const auto& o : *origins) {
        if (!o.is_object()) return std::nullopt;
        OriginResult res;
        if (!readText(o, "name", res.name) || !readText(o, "url", res.url) ||
            !readOptionalNumber(o, "raw_secs", res.raw_secs) ||
            !readOptionalNumber(o, "corvane_secs", res.corvane_secs) || !readOptionalNumber(o, "speedup", res.speedup))
            return std::nullopt;
        r.origins.append(res);
    }
    return r;
}

}  // namespace corvane::app
