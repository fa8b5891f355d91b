/*
 * Turns JSON configuration text into a ServiceConfig, checking it section by section and stopping
 * at the first problem. load_service_config reads the file under a size cap, passes the text to
 * parse_service_config, puts the path in front of any parse error and then resolves relative names
 * against the file's folder. Each object is checked against a fixed list of keys, and optional
 * keys left out keep the defaults of the structs. The helpers return a Result, and the caller
 * passes its error up.
 */
#include "service/config.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>

namespace corvane::service {
namespace {

using ojson = nlohmann::ordered_json;

// 1,048,576 bytes; a larger file is refused before any JSON is parsed.
constexpr size_t kMaxConfigBytes = 1 << 20;

Error bad(const std::string& what) { return make_error(ErrorCategory::Config, "config: " + what); }

// An empty list passes, since there is no item to refuse.
bool is_text_list(const ojson& v) {
    if (!v.is_array()) return false;
    for (const auto& item : v)
        if (!item.is_string()) return false;
    return true;
}

// Reads `key` of `obj` into `out` when present; refuses a wrong type.
Result<Unit> read_text(const ojson& obj, const char* key, std::string& out) {
    // A missing key leaves `out` untouched, so the caller's default stands. A JSON null counts as
    // present and is refused as a wrong type.
    auto it = obj.find(key);
    if (it == obj.end()) return Unit{};
    if (!it->is_string()) return bad(std::string("\"") + key + "\" must be text");
    out = it->get<std::string>();
    return Unit{};
}

// The value is read as long long and checked before it is narrowed to Int, so -1 for a size_t
// limit is refused instead of wrapping to a huge count. The bounds passed in must themselves fit
// Int. A number written as 8192.0 is not an integer here.
template <class Int>
Result<Unit> read_count(const ojson& obj, const char* key, Int& out, long long min, long long max) {
    auto it = obj.find(key);
    if (it == obj.end()) return Unit{};
    if (!it->is_number_integer()) return bad(std::string("limits.") + key + " must be an integer");
    const long long v = it->get<long long>();
    if (v < min || v > max) {
        return bad(std::string("limits.") + key + " must be between " + std::to_string(min) + " and " +
                   std::to_string(max));
    }
    out = static_cast<Int>(v);
    return Unit{};
}

// `obj` must already be known to be an object. `where` only builds the message: "limits." with a
// stray key "max_conn" reports "limits.max_conn". A misspelt key thus fails loudly instead of
// leaving a default in force.
Result<Unit> unknown_keys(const ojson& obj, std::initializer_list<const char*> allowed, const std::string& where) {
    for (const auto& [key, _] : obj.items()) {
        bool ok = false;
        for (const char* a : allowed) ok = ok || key == a;
        if (!ok) return bad("unknown key \"" + where + key + "\"");
    }
    return Unit{};
}

Result<ServiceLimits> parse_limits(const ojson& obj) {
    ServiceLimits l;
    if (!obj.is_object()) return bad("\"limits\" must be an object");
    if (auto r = unknown_keys(obj, {"max_connections", "max_pending", "max_request_bytes", "max_headers",
                                    "read_timeout_ms", "write_timeout_ms", "request_timeout_ms",
                                    "keep_alive_timeout_ms", "keep_alive_max_requests"},
                              "limits.");
        !r) {
        return r.error();
    }
    // All the reads run before any result is looked at, so with two bad limits the one listed
    // first here is reported. Values already stored in `l` do not matter then, because `l` is
    // dropped on error.
    Result<Unit> steps[] = {
        read_count(obj, "max_connections", l.max_connections, 1, 10000),
        read_count(obj, "max_pending", l.max_pending, 0, 100000),
        read_count(obj, "max_request_bytes", l.max_request_bytes, 1024, 1 << 20),
        read_count(obj, "max_headers", l.max_headers, 4, 1000),
        read_count(obj, "read_timeout_ms", l.read_timeout_ms, 100, 600000),
        read_count(obj, "write_timeout_ms", l.write_timeout_ms, 100, 600000),
        read_count(obj, "request_timeout_ms", l.request_timeout_ms, 100, 600000),
        read_count(obj, "keep_alive_timeout_ms", l.keep_alive_timeout_ms, 0, 600000),
        read_count(obj, "keep_alive_max_requests", l.keep_alive_max_requests, 1, 100000),
    };
    for (auto& s : steps)
        if (!s) return s.error();
    return l;
}

// Empty text stays empty because it means "not set"; joined to the folder it would become the
// folder itself. With dir "/etc/app", "pops.json" becomes "/etc/app/pops.json".
std::string resolve(const std::filesystem::path& dir, const std::string& p) {
    // A database URL ("postgresql://…") is no path.
    if (p.empty() || std::filesystem::path(p).is_absolute() || p.find("://") != std::string::npos) return p;
    return (dir / p).string();
}

}  // namespace

Result<ListenAddress> parse_listen(std::string_view text) {
    // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("listen address \"" + std::string(text) + "\" lacks a port");
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    auto addr = parse_ip(host);
    // Equality refuses both mismatches: an IPv4 address in brackets and an IPv6 address without
    // them. "::1:8080" splits into "::1" and "8080" and fails here.
    if (!addr || addr->is_v4() == bracketed) {
        return bad("listen address \"" + std::string(text) + "\" needs a literal IPv4 or [IPv6] address");
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is no digit, so `end` must reach the end of the
    // text: "80x" is refused. `port` is wider than 16 bits so that 65536 is seen and refused
    // before the cast.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
        return bad("listen address \"" + std::string(text) + "\" has a bad port");
    }
    return ListenAddress{std::string(host), static_cast<uint16_t>(port)};
}

Result<Unit> check_flight_probe(const ojson& p) {
    if (!p.is_object()) return bad("each flight probe must be an object");
    if (auto r = unknown_keys(p, {"url", "provider", "link_type", "origin_keys", "dest_keys", "lat_keys", "lon_keys"},
                              "flight_probes[].");
        !r) {
        return r.error();
    }
    auto url = p.find("url");
    if (url == p.end() || !url->is_string()) return bad("flight probe lacks a \"url\" text");
    const std::string& u = url->get_ref<const std::string&>();
    if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) {
        return bad("flight probe url \"" + u + "\" is not http(s)");
    }
    for (const char* key : {"origin_keys", "dest_keys"}) {
        auto it = p.find(key);
        if (it == p.end() || !is_text_list(*it)) return bad(std::string("flight probe \"") + key + "\" must be a list of text");
    }
    for (const char* key : {"lat_keys", "lon_keys"}) {
        auto it = p.find(key);
        if (it != p.end() && !is_text_list(*it)) return bad(std::string("flight probe \"") + key + "\" must be a list of text");
    }
    for (const char* key : {"provider", "link_type"}) {
        auto it = p.find(key);
        if (it != p.end() && !it->is_string()) return bad(std::string("flight probe \"") + key + "\" must be text");
    }
    return Unit{};
}

Result<ServiceConfig> parse_service_config(std::string_view text) {
    // The last argument turns exceptions off; a syntax error gives a discarded value, tested on
    // the next line.
    const ojson doc = ojson::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return bad("not valid JSON");
    if (!doc.is_object()) return bad("top level must be an object");
    if (auto r = unknown_keys(doc, {"version", "flight_probes", "pops_file", "listen", "tls", "trusted_proxies",
                                    "maxmind", "limits", "fleet", "metrics_listen"},
                              "");
        !r) {
        return r.error();
    }
    ServiceConfig c;
    // `doc` is const, and operator[] on a const object requires the key to exist, so each such
    // lookup below sits behind contains().
    if (doc.contains("version")) {
        if (!doc["version"].is_string() || doc["version"].get_ref<const std::string&>().empty()) {
            return bad("\"version\" must be non-empty text");
        }
        c.version = doc["version"].get<std::string>();
    }
    if (auto r = read_text(doc, "pops_file", c.pops_file); !r) return r.error();
    // read_text leaves the field empty when the key is missing, so this one test covers both a
    // missing key and empty text.
    if (c.pops_file.empty()) return bad("\"pops_file\" is required");
    if (doc.contains("listen")) {
        std::string listen;
        if (auto r = read_text(doc, "listen", listen); !r) return r.error();
        auto l = parse_listen(listen);
        if (!l) return l.error();
        c.listen = l.value();
    }
    if (doc.contains("flight_probes")) {
        const ojson& probes = doc["flight_probes"];
        if (!probes.is_array()) return bad("\"flight_probes\" must be a list");
        for (const auto& p : probes)
            if (auto r = check_flight_probe(p); !r) return r.error();
        // Stored only after every probe has passed; the ordered JSON type keeps the keys in the
        // order they were written.
        c.flight_probes = probes;
    }
    if (doc.contains("tls")) {
        const ojson& tls = doc["tls"];
        if (!tls.is_object()) return bad("\"tls\" must be an object");
        if (auto r = unknown_keys(tls, {"cert", "key"}, "tls."); !r) return r.error();
        if (auto r = read_text(tls, "cert", c.cert_file); !r) return r.error();
        if (auto r = read_text(tls, "key", c.key_file); !r) return r.error();
        // The flags differ when exactly one of the two names is set, which is the refused case. An
        // empty "tls" object passes and leaves plain HTTP.
        if (c.cert_file.empty() != c.key_file.empty()) return bad("\"tls\" needs both \"cert\" and \"key\"");
    }
    if (doc.contains("trusted_proxies")) {
        const ojson& list = doc["trusted_proxies"];
        if (!is_text_list(list)) return bad("\"trusted_proxies\" must be a list of addresses or networks");
        // Gathered apart from `c`, so the set is built once, from a list in which every entry
        // parsed.
        std::vector<IpNetwork> nets;
        for (const auto& item : list) {
            auto n = parse_network(item.get<std::string>());
            if (!n) return bad("trusted proxy \"" + item.get<std::string>() + "\" is not an address or network");
            nets.push_back(*n);
        }
        c.trusted_proxies = NetworkSet(std::move(nets));
    }
    if (doc.contains("maxmind")) {
        const ojson& mm = doc["maxmind"];
        if (!mm.is_object()) return bad("\"maxmind\" must be an object");
        if (auto r = unknown_keys(mm, {"asn_db", "city_db"}, "maxmind."); !r) return r.error();
        if (auto r = read_text(mm, "asn_db", c.asn_db); !r) return r.error();
        if (auto r = read_text(mm, "city_db", c.city_db); !r) return r.error();
    }
    // Kept as text; unlike "listen", it is not parsed here.
    if (auto r = read_text(doc, "metrics_listen", c.metrics_listen); !r) return r.error();
    if (doc.contains("fleet")) {
        const ojson& f = doc["fleet"];
        if (!f.is_object()) return bad("\"fleet\" must be an object");
        if (auto r = unknown_keys(f, {"store", "fleet_keys", "feed_key"}, "fleet."); !r) return r.error();
        if (auto r = read_text(f, "store", c.fleet.store); !r) return r.error();
        if (auto r = read_text(f, "fleet_keys", c.fleet.fleet_keys); !r) return r.error();
        if (auto r = read_text(f, "feed_key", c.fleet.feed_key); !r) return r.error();
        // "fleet_keys" may be left out; the other two are required as soon as "fleet" is present.
        if (c.fleet.store.empty() || c.fleet.feed_key.empty()) return bad("\"fleet\" needs \"store\" and \"feed_key\"");
    }
    if (doc.contains("limits")) {
        auto l = parse_limits(doc["limits"]);
        if (!l) return l.error();
        c.limits = l.value();
    }
    return c;
}

Result<std::string> read_small_file(const std::string& path, size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(ErrorCategory::Io, "cannot open " + path);
    std::string data;
    char buf[8192];
    // The last, short read fails yet still delivers bytes, so gcount() has to be tested too. A
    // 10000-byte file gives 8192 bytes, then a failed read with 1808, then one with 0 that ends
    // the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.append(buf, static_cast<size_t>(in.gcount()));
        // Checked after each chunk, so an oversized file is given up at most one buffer past the
        // limit. A file of exactly `max_bytes` is accepted.
        if (data.size() > max_bytes) {
            return make_error(ErrorCategory::Io, path + " is larger than " + std::to_string(max_bytes) + " bytes");
        }
    }
    // The end of the file also sets the fail bit; only the bad bit tells a real read error from
    // it.
    if (in.bad()) return make_error(ErrorCategory::Io, "cannot read " + path);
    return data;
}

Result<ServiceConfig> load_service_config(const std::string& path) {
    auto text = read_small_file(path, kMaxConfigBytes);
    // Passed on unchanged, because the errors of read_small_file already name the path.
    if (!text) return text.error();
    auto cfg = parse_service_config(text.value());
    if (!cfg) return make_error(ErrorCategory::Config, path + ": " + cfg.error().message);
    // For a bare file name the parent is empty, and relative paths then stay relative to the
    // working directory.
    const auto dir = std::filesystem::path(path).parent_path();
    // Each entry points into `cfg` and is rewritten in place. A new field that holds a path must
    // be added here, or it will be taken relative to the working directory.
    for (std::string* p : {&cfg->pops_file, &cfg->cert_file, &cfg->key_file, &cfg->asn_db, &cfg->city_db,
                           &cfg->fleet.store, &cfg->fleet.fleet_keys, &cfg->fleet.feed_key}) {
        *p = resolve(dir, *p);
    }
    return cfg;
}

}  // namespace corvane::service
