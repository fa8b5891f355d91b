/*
 * Lays out a benchmark result as aligned text and decides whether every fetch in it failed. Both
 * entry points parse the JSON text afresh and share no state. Rows of strings are gathered first
 * and rendered afterwards, because column widths depend on all the cells. Missing or wrongly typed
 * fields become placeholder cells rather than exceptions.
 */
#include "bench_table.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// A null or absent time counts as a failed fetch; 1.5 becomes "1.50 s".
std::string secs_cell(const nlohmann::json& v) {
    if (!v.is_number()) return "failed";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", v.get<double>());
    return buf;
}

// Speed-ups come rounded to one decimal.
std::string speedup_cell(const nlohmann::json& v) {
    if (!v.is_number()) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fx", v.get<double>());
    return buf;
}

std::string cell_text(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Works in two passes: the first finds the widest cell of each column, the second pads to it. Rows
// may differ in length.
std::string render(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            // Columns are visited in order, so adding one entry is always enough to make width[i]
            // valid.
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], r[i].size());
        }
    std::string out;
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            // Pads to the column width plus a gap of two: "page" in a column of width 5 gets 5 - 4
            // + 2 = 3 spaces. The last cell is left unpadded, so lines carry no padding at the
            // end.
            if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

// The parser stores non-negative integers as unsigned, so a negative, fractional or missing count
// shows as "?".
std::string count_text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? std::to_string(it->get<uint64_t>()) : "?";
}

// Malformed text and non-object JSON both come back as null, leaving callers a single is_object
// test.
nlohmann::json parse_object(const std::string& json) {
    auto j = nlohmann::json::parse(json, nullptr, false);
    return j.is_object() ? j : nlohmann::json();
}

}  // namespace

std::string bench_table(const std::string& json) {
    auto j = parse_object(json);
    if (!j.is_object() || !j.contains("origins") || !j["origins"].is_array()) return {};
    std::vector<std::vector<std::string>> rows;
    std::string out;
    // The presence of a mode key selects the single-burst form, whose times sit under secs; the
    // other form has a raw and a corvane time for each page.
    if (j.contains("mode")) {  // one burst
        rows.push_back({"page", j["mode"].is_string() ? j["mode"].get<std::string>() : "time"});
        for (const auto& o : j["origins"])
            if (o.is_object()) rows.push_back({cell_text(o, "name"), secs_cell(o.value("secs", nlohmann::json()))});
        rows.push_back({"burst", secs_cell(j.value("burst_secs", nlohmann::json()))});
        out = render(rows);
        out += "failures: " + count_text(j, "failures") + " of " + std::to_string(j["origins"].size()) + "\n";
        return out;
    }
    rows.push_back({"page", "direct", "proxied", "speed-up"});
    for (const auto& o : j["origins"])
        if (o.is_object())
            rows.push_back({cell_text(o, "name"), secs_cell(o.value("raw_secs", nlohmann::json())),
                            secs_cell(o.value("corvane_secs", nlohmann::json())),
                            speedup_cell(o.value("speedup", nlohmann::json()))});
    rows.push_back({"burst", secs_cell(j.value("raw_burst_secs", nlohmann::json())),
                    secs_cell(j.value("corvane_burst_secs", nlohmann::json())),
                    speedup_cell(j.value("burst_speedup", nlohmann::json()))});
    out = render(rows);
    // Taken from the whole array, so an entry skipped above for not being an object still counts
    // in the total.
    size_t n = j["origins"].size();
    out += "failures: direct " + count_text(j, "raw_failures") + " of " + std::to_string(n) +
           ", proxied " + count_text(j, "corvane_failures") + " of " + std::to_string(n) + "\n";
    return out;
}

bool every_fetch_failed(const std::string& json) {
    auto j = parse_object(json);
    // An unreadable result or an empty origin list is not reported as a failure, since no fetch is
    // known to have been tried.
    if (!j.is_object() || !j.contains("origins") || !j["origins"].is_array() || j["origins"].empty()) return false;
    // Covers the keys of both forms, so one numeric time in either burst is enough to return
    // false.
    for (const auto& o : j["origins"])
        for (const char* key : {"secs", "raw_secs", "corvane_secs"})
            if (o.contains(key) && o[key].is_number()) return false;
    return true;
}
