// Command-line flags of corvane-relay.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/result.h"

namespace corvane::relay {

struct RelayOptions {
    std::string listen = "0.0.0.0:8443";
    std::string tokens_file;
    bool allow_private_targets = false;
    bool log_streams = false;
    // QUIC side (same port, UDP): on when both are given.
    std::string cert_file;
    std::string key_file;
};

struct CommandLine {
    bool help = false;
    RelayOptions options;
};

// args excludes the program name. "--flag value" and "--flag=value" both work.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

std::string usage_text();

// "ADDR:PORT" with a literal IPv4 address or a bracketed IPv6 address.
Result<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

}  // namespace corvane::relay
