// Command-line flags of corvane-relay.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/result.h"
#include "relay/limits.h"

namespace corvane::relay {

struct RelayOptions {
    std::string listen = "0.0.0.0:8443";
    std::string tokens_file;
    // Fleet keys for minted tokens ("GENERATION HEX64" per line); reread on SIGHUP.
    std::string fleet_key_file;
    // Reporting to the service (all of these, or none): heartbeats and the revocation feed.
    std::string service_url;        // http://ADDR:PORT or https://HOST:PORT
    std::string service_ca_file;    // with https: trusted beside the system's store
    std::string relay_id;
    std::string region;
    std::string public_host;        // HOST:PORT clients reach this relay on; default --listen
    std::string identity_key_file;  // the relay's Ed25519 secret key, hex
    std::string feed_key_file;      // the feed's Ed25519 public key, hex
    std::string feed_copy_file;     // where the revocation list is kept between runs
    double heartbeat_seconds = 5;
    std::string metrics_listen;     // ADDR:PORT for Prometheus text; empty: none
    // A revocation list older than this: keep admitting minted tokens (open) or refuse them.
    double stale_feed_seconds = 600;
    bool stale_feed_closed = false;
    bool allow_private_targets = false;
    bool log_streams = false;
    // Admit the keystream hello ("CRW3") of older clients beside the sealed one.
    bool accept_previous_hello = false;
    // QUIC side (same port, UDP): on when both are given.
    std::string cert_file;
    std::string key_file;
    // Budgets and time limits, each settable by a flag.
    RelayLimits limits;
    size_t quic_max_connections = 4096;
    // Parity beside QUIC packets, with clients that offer it.
    bool quic_fec = true;
};

struct CommandLine {
    bool help = false;
    bool version = false;
    // Print a fresh access token; with --tokens-file also append it there.
    bool new_token = false;
    RelayOptions options;
};

// args excludes the program name. "--flag value" and "--flag=value" both work.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

std::string usage_text();

// The certificate chain and key files of the QUIC side, each read and checked for a PEM block
// of its kind; the error names the file and why it cannot serve.
Result<Unit> check_tls_files(const RelayOptions& options);

// "ADDR:PORT" with a literal IPv4 address or a bracketed IPv6 address.
Result<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

}  // namespace corvane::relay
