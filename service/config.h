// corvane-service's configuration file (JSON) and its validation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "service/ip_address.h"

namespace corvane::service {

struct ServiceLimits {
    size_t max_connections = 256;     // connections served at once (one worker thread each)
    size_t max_pending = 256;         // accepted connections waiting for a worker; more are closed
    size_t max_request_bytes = 8192;  // request line, headers and body of one request
    size_t max_headers = 32;
    int read_timeout_ms = 5000;       // longest silence while a request is read
    int write_timeout_ms = 5000;
    int request_timeout_ms = 10000;   // whole request, first byte to last
    int keep_alive_timeout_ms = 5000;
    size_t keep_alive_max_requests = 100;
};

struct ListenAddress {
    std::string host;  // literal address, no brackets
    uint16_t port = 0; // 0: any free port (logged)
};

struct FleetSettings {
    std::string store;       // SQLite file; empty: no fleet, the static relay list only
    std::string fleet_keys;  // "GENERATION HEX64" lines (read by corvane-admin to mint)
    std::string feed_key;    // Ed25519 secret key of the revocation feed, hex
};

struct ServiceConfig {
    std::optional<std::string> version;
    nlohmann::ordered_json flight_probes = nlohmann::ordered_json::array();
    std::string pops_file;
    ListenAddress listen{"127.0.0.1", 8080};
    std::string cert_file;  // both set: TLS; both empty: plain HTTP
    std::string key_file;
    NetworkSet trusted_proxies;
    std::string asn_db;  // empty: no lookup
    std::string city_db;
    ServiceLimits limits;
    FleetSettings fleet;
    std::string metrics_listen;  // "ADDR:PORT" for Prometheus text; empty: none
};

// Paths are returned as written; load_service_config resolves them against the file's folder.
Result<ServiceConfig> parse_service_config(std::string_view json);
Result<ServiceConfig> load_service_config(const std::string& path);

// "ADDR:PORT" with a literal IPv4 address or a bracketed IPv6 address.
Result<ListenAddress> parse_listen(std::string_view text);

// One extra portal probe as the desktop app reads it: "url", "origin_keys", "dest_keys" required;
// "provider", "link_type" text and "lat_keys", "lon_keys" lists of text optional; nothing else.
Result<Unit> check_flight_probe(const nlohmann::ordered_json& probe);

// A whole file, refused when it is larger than `max_bytes`.
Result<std::string> read_small_file(const std::string& path, size_t max_bytes);

}  // namespace corvane::service
