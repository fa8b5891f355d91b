// The start settings given as JSON text to corvane_start_json. Pure: text in, settings out.
#pragma once
#include <optional>
#include <string_view>

#include "client/lib/client_config.h"

namespace corvane::client {

// "127.0.0.1:port", or empty (no listener) for port 0.
std::string loopback_listen_address(uint16_t port);

// nullopt when the text is not a JSON object with "server" and "token", or a field has the
// wrong type.
std::optional<ClientConfig> parse_start_options(std::string_view json_text);

}  // namespace corvane::client
