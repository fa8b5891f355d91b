/*
 * Turns JSON start text into a client configuration without letting a JSON exception out:
 * malformed text comes back as a discarded value, and a field of the wrong type ends in the catch.
 * Only two fields are required; the others fall back to defaults.
 */
#include "client/lib/start_options.h"

#include <nlohmann/json.hpp>

#include "client/corvane.h"
#include "core/utf8.h"

namespace corvane::client {

std::string loopback_listen_address(uint16_t port) {
    return port == 0 ? std::string() : "127.0.0.1:" + std::to_string(port);
}

std::optional<ClientConfig> parse_start_options(std::string_view json_text) {
    auto j = nlohmann::json::parse(utf8_lossy(json_text), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        if (!j.contains("server") || !j.contains("token")) return std::nullopt;
        ClientConfig config;
        config.server = j.at("server").get<std::string>();
        config.token = j.at("token").get<std::string>();
        config.carriers = j.value("carriers", uint64_t(CORVANE_DEFAULT_CARRIERS));
        // A missing port takes the default, while an explicit 0 gives an empty address, so leaving
        // the key out does not turn the listener off.
        config.socks_listen = loopback_listen_address(j.value("socks_port", uint16_t(CORVANE_DEFAULT_SOCKS_PORT)));
        config.http_listen = loopback_listen_address(j.value("http_port", uint16_t(CORVANE_DEFAULT_HTTP_PORT)));
        config.dns_listen = j.value("dns_listen", std::string());
        config.block_trackers = j.value("block_trackers", false);
        config.stripe = true;
        return config;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a field of the wrong type
    }
}

}  // namespace corvane::client
