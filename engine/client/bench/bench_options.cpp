/*
 * Turns an options JSON object into a BenchRequest, then runs it and gives the report as JSON
 * text. The parser walks the keys, passes each value to a checker for its type, and stops at the
 * first error, so a request comes back only when every value has passed. Values meant for curl are
 * checked here because they later become its command-line arguments. Running relies on that
 * result: it dereferences the proxy address without a test, which holds because the parser refuses
 * a proxied mode without one.
 */
#include "client/bench/bench_options.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "client/bench/origins_file.h"
#include "client/base/reports.h"

namespace corvane::client {
namespace {

using Json = nlohmann::json;

Error bad(const std::string& message) { return make_error(ErrorCategory::Config, message); }

bool has_control(std::string_view s) {
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Each value goes to curl as its own argument; one that starts with '-' would read as an option.
Result<Unit> check_curl_value(const std::string& what, std::string_view v) {
    if (v.empty()) return bad(what + " is empty");
    if (v.front() == '-') return bad(what + " must not start with '-'");
    if (has_control(v)) return bad(what + " contains control characters");
    return Unit{};
}

Result<std::string> string_value(const std::string& what, const Json& v) {
    if (!v.is_string()) return bad(what + " must be a string");
    std::string s = v.get<std::string>();
    if (Result<Unit> ok = check_curl_value(what, s); !ok) return ok.error();
    return s;
}

Result<BenchMode> parse_mode(const Json& v) {
    // Comparing a JSON value of another type with a string gives false, so a number or null ends
    // at the same error.
    if (v == "both") return BenchMode::Both;
    if (v == "proxied") return BenchMode::Proxied;
    if (v == "direct") return BenchMode::Direct;
    return bad("\"mode\" must be \"both\", \"proxied\" or \"direct\"");
}

Result<std::vector<BenchOrigin>> parse_origins(const Json& v) {
    if (!v.is_array()) return bad("\"origins\" must be an array of {\"name\", \"url\"} objects");
    if (v.empty()) return bad("\"origins\" is empty");
    if (v.size() > kMaxBenchOrigins)
        return bad("\"origins\" has more than " + std::to_string(kMaxBenchOrigins) + " entries");
    std::vector<BenchOrigin> out;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string where = "origins[" + std::to_string(i) + "]";
        const Json& o = v[i];
        if (!o.is_object()) return bad(where + " must be an object with \"url\" and optional \"name\"");
        for (const auto& [key, _] : o.items())
            if (key != "name" && key != "url") return bad(where + ": unknown key \"" + key + "\"");
        if (!o.contains("url") || !o["url"].is_string()) return bad(where + ".url must be a string");
        std::string url = o["url"].get<std::string>();
        if (Result<Unit> ok = check_origin_url(url); !ok) return bad(where + ": " + ok.error().message);
        std::string name = url;
        if (o.contains("name")) {
            if (!o["name"].is_string()) return bad(where + ".name must be a string");
            name = o["name"].get<std::string>();
            // The name goes into the report and not to curl, so it may be empty or start with '-'.
            if (has_control(name)) return bad(where + ".name contains control characters");
        }
        out.push_back({std::move(name), std::move(url)});
    }
    return out;
}

Result<double> parse_max_time(const Json& v) {
    // Booleans are not numbers here.
    if (!v.is_number()) return bad("\"max_time\" must be a number of seconds");
    double secs = v.get<double>();
    // Written as a negated comparison so that NaN, which is not above 0 either, is refused too.
    if (!(secs > 0) || secs > kMaxBenchTimeSecs) return bad("\"max_time\" must be above 0 and at most 600 seconds");
    return secs;
}

Result<std::vector<std::string>> parse_resolve(const Json& v) {
    if (!v.is_array()) return bad("\"resolve\" must be an array of \"HOST:PORT:ADDR\" strings");
    std::vector<std::string> out;
    // An empty array passes and adds no arguments, unlike an empty list of origins, which is an
    // error.
    for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) return bad("resolve[" + std::to_string(i) + "] must be a string");
        std::string entry = v[i].get<std::string>();
        if (Result<Unit> ok = check_resolve_entry(entry); !ok)
            return bad("resolve[" + std::to_string(i) + "]: " + ok.error().message);
        out.push_back(std::move(entry));
    }
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<Unit> check_resolve_entry(std::string_view entry) {
    if (Result<Unit> ok = check_curl_value("entry", entry); !ok) return ok;
    auto invalid = [&](const std::string& why) { return bad("\"" + std::string(entry) + "\" " + why); };
    if (entry.find_first_of(" \t") != std::string_view::npos) return invalid("contains white space");
    size_t c1 = entry.find(':');
    // A missing first colon carries npos over, so the next test covers both missing colons.
    size_t c2 = c1 == std::string_view::npos ? c1 : entry.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return invalid("is not HOST:PORT:ADDR");
    // For "a:443:[::1]" this gives host "a", port "443" and address "[::1]", because the split
    // uses the first two colons only.
    std::string_view host = entry.substr(0, c1), port = entry.substr(c1 + 1, c2 - c1 - 1), addr = entry.substr(c2 + 1);
    if (host.empty()) return invalid("has no host");
    // Five digits at most keep p at or below 99999, so the sum below cannot overflow.
    if (port.empty() || port.size() > 5) return invalid("needs a port from 1 to 65535");
    unsigned long p = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return invalid("needs a port from 1 to 65535");
        p = p * 10 + unsigned(c - '0');
    }
    if (p < 1 || p > 65535) return invalid("needs a port from 1 to 65535");
    if (addr.starts_with('[')) {
        // The size test refuses "[" and "[]", which hold no address.
        if (addr.size() < 3 || !addr.ends_with(']')) return invalid("has an unclosed IPv6 address");
        for (char c : addr.substr(1, addr.size() - 2))
            if (!is_hex(c) && c != ':' && c != '.') return invalid("has a malformed IPv6 address");
    } else {
        if (addr.empty()) return invalid("has no address");
        // Colons left after the split mean a bare IPv6 address: "a:443:::1" leaves "::1" here.
        if (addr.find(':') != std::string_view::npos)
            return invalid("has more than three parts (an IPv6 address goes in brackets)");
    }
    return Unit{};
}

Result<BenchRequest> parse_bench_options(std::string_view json) {
    // The false argument turns exceptions off, so malformed text comes back as a discarded value,
    // tested next.
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return bad("options must be a JSON object");
    BenchRequest req;
    std::optional<std::string> cacert;
    std::vector<std::string> resolve;
    // Both keys fill the same origins field, so one would silently replace the other. With
    // neither, the default table of BurstOptions stays.
    if (j.contains("origins") && j.contains("origins_file")) return bad("give \"origins\" or \"origins_file\", not both");
    for (const auto& [key, v] : j.items()) {
        if (key == "socks") {
            auto s = string_value("\"socks\"", v);
            if (!s) return s.error();
            req.socks = std::move(*s);
        } else if (key == "mode") {
            auto m = parse_mode(v);
            if (!m) return m.error();
            req.mode = *m;
        } else if (key == "origins") {
            auto o = parse_origins(v);
            if (!o) return o.error();
            req.burst.origins = std::move(*o);
        } else if (key == "origins_file") {
            // This path is opened by the engine and does not reach curl, so it skips the check on
            // curl values.
            if (!v.is_string()) return bad("\"origins_file\" must be a string");
            auto o = read_origins_file(v.get<std::string>());
            if (!o) return o.error();
            req.burst.origins = std::move(*o);
        } else if (key == "max_time") {
            auto t = parse_max_time(v);
            if (!t) return t.error();
            req.burst.max_time_secs = *t;
        } else if (key == "cacert") {
            auto s = string_value("\"cacert\"", v);
            if (!s) return s.error();
            cacert = std::move(*s);
        } else if (key == "resolve") {
            auto r = parse_resolve(v);
            if (!r) return r.error();
            resolve = std::move(*r);
        } else {
            return bad("unknown option \"" + key + "\"");
        }
    }
    // Tested after the loop because mode and socks are separate keys. An empty object fails here,
    // since the mode starts as Both and no proxy is set.
    if (req.mode != BenchMode::Direct && !req.socks)
        return bad(std::string("\"socks\" is required for mode \"") +
                   (req.mode == BenchMode::Both ? "both" : "proxied") + "\"");
    // A fixed order, whatever the order of the keys.
    if (cacert) req.burst.extra_args.insert(req.burst.extra_args.end(), {"--cacert", *cacert});
    // Each entry gets its own --resolve flag, in the order given.
    for (const std::string& r : resolve) req.burst.extra_args.insert(req.burst.extra_args.end(), {"--resolve", r});
    return req;
}

std::string run_bench_request(const BenchRequest& request) {
    const BurstOptions& opts = request.burst;
    switch (request.mode) {
        case BenchMode::Both:
            return bench_to_json(run_live_benchmark(*request.socks, opts));
        case BenchMode::Proxied:
            return burst_to_json(make_burst_report("proxied", opts.origins, run_burst(*request.socks, opts)));
        case BenchMode::Direct:
            // Direct leaves the switch for the return below, which runs with no proxy.
            break;
    }
    return burst_to_json(make_burst_report("direct", opts.origins, run_burst(std::nullopt, opts)));
}

}  // namespace corvane::client
