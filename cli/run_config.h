// Settings of `corvane run`: from a JSON file with the keys of corvane_start_json, then from
// the command line, which overrides the file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

struct RunSettings {
    std::optional<std::string> server;
    std::optional<std::string> token;
    std::optional<uint64_t> carriers;
    std::optional<uint64_t> socks_port;
    std::optional<uint64_t> http_port;
    std::optional<std::string> dns_listen;
    std::optional<bool> block_trackers;
};

// A JSON object with any of "server", "token", "carriers", "socks_port", "http_port",
// "dns_listen", "block_trackers". Unknown keys and values of the wrong type are errors.
corvane::Result<RunSettings> parse_run_settings_json(const std::string& text);

// Fields set in `over` replace those of `base`.
RunSettings merge_settings(RunSettings base, const RunSettings& over);


// Range checks shared by the file and the flags; the error names the setting.
corvane::Result<corvane::Unit> check_run_settings(const RunSettings& s);
