/*
 * Reads settings from JSON, lays one set over another and checks the result. Fields are optional,
 * so "not given" stays distinct from 0, false or an empty string until defaults are filled in
 * elsewhere. Parsing checks only keys and types; ranges and addresses wait for
 * check_run_settings() after the merge, so a file value that a flag replaces is not range-checked.
 */
#include "run_config.h"

#include "client/corvane.h"

#include <nlohmann/json.hpp>

#include "server_address.h"

using corvane::ErrorCategory;
using corvane::make_error;

namespace {

corvane::Error bad(std::string message) { return make_error(ErrorCategory::Config, std::move(message)); }

}  // namespace

corvane::Result<RunSettings> parse_run_settings_json(const std::string& text) {
    // The last argument turns exceptions off, so bad text comes back as a discarded value.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return bad("not valid JSON");
    if (!j.is_object()) return bad("expected a JSON object");
    RunSettings s;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        const auto& v = it.value();
        auto want = [&](bool ok, const char* type) -> corvane::Result<corvane::Unit> {
            if (!ok) return bad("\"" + key + "\" must be " + type);
            return corvane::Unit{};
        };
        corvane::Result<corvane::Unit> r = corvane::Unit{};
        if (key == "server" || key == "token" || key == "dns_listen") {
            r = want(v.is_string(), "a string");
            // The three fields have one type, so the conditional names the field itself and the
            // assignment lands in it.
            if (r) (key == "server" ? s.server : key == "token" ? s.token : s.dns_listen) = v.get<std::string>();
        } else if (key == "carriers" || key == "socks_port" || key == "http_port") {
            // Accepts 8 but refuses -1, 2.5 and the string "8", so the get<uint64_t>() below
            // cannot change the number.
            r = want(v.is_number_unsigned(), "a whole number of 0 or more");
            if (r)
                (key == "carriers" ? s.carriers : key == "socks_port" ? s.socks_port : s.http_port) =
                    v.get<uint64_t>();
        } else if (key == "block_trackers") {
            r = want(v.is_boolean(), "true or false");
            if (r) s.block_trackers = v.get<bool>();
        } else {
            // An unknown key is an error, so a misspelt setting does not go unnoticed.
            return bad("unknown key \"" + key + "\"");
        }
        if (!r) return r.error();
    }
    return s;
}

RunSettings merge_settings(RunSettings base, const RunSettings& over) {
    // Only set values replace: a base of 4 carriers stays 4 if `over` has none, while a socks_port
    // of 0 in `over` does replace 1080.
    auto take = [](auto& into, const auto& from) {
        if (from) into = from;
    };
    take(base.server, over.server);
    take(base.token, over.token);
    take(base.carriers, over.carriers);
    take(base.socks_port, over.socks_port);
    take(base.http_port, over.http_port);
    take(base.dns_listen, over.dns_listen);
    take(base.block_trackers, over.block_trackers);
    return base;
}

corvane::Result<corvane::Unit> check_run_settings(const RunSettings& s) {
    // An empty string counts as missing. After success the caller may read *s.server.
    if (!s.server || s.server->empty()) return bad("--server is required");
    if (auto r = check_server_list(*s.server); !r) return r.error();
    // An empty address means no DNS listener, the same text start_json() sends when the field is
    // unset, so it is not checked as an address.
    if (s.dns_listen && !s.dns_listen->empty())
        if (auto r = check_listen_address(*s.dns_listen, "--dns-listen"); !r) return r.error();
    // Both limits are allowed values, and an unset count passes because the default is used later.
    if (s.carriers && (*s.carriers < CORVANE_MIN_CARRIERS || *s.carriers > CORVANE_MAX_CARRIERS))
        return bad("--carriers must be from " + std::to_string(CORVANE_MIN_CARRIERS) + " to " +
                   std::to_string(CORVANE_MAX_CARRIERS) + ", not " + std::to_string(*s.carriers));
    // Messages name the flag even if the number came from the settings file, because the merge
    // does not record where a value came from.
    for (const auto& [port, name] : {std::pair{s.socks_port, "--socks-port"}, std::pair{s.http_port, "--http-port"}})
        if (port && *port > 65535) return bad(std::string(name) + " must be from 0 to 65535, not " + std::to_string(*port));
    return corvane::Unit{};
}
