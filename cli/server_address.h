// The --server text: one or more HOST:PORT entries separated by commas.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// The entries of the list, trimmed, empty ones left out.
std::vector<std::string_view> server_entries(std::string_view text);

// Checks every entry (spaces around entries and empty entries are allowed, as the engine skips
// them); the error names the first malformed entry and what is wrong with it.
corvane::Result<corvane::Unit> check_server_list(std::string_view text);

// A listen address for --dns-listen: IPv4 literal or bracketed IPv6 literal, and a port.
corvane::Result<corvane::Unit> check_listen_address(std::string_view text, std::string_view flag);
