// The burst benchmark's pages from a text file, one "URL [display name]" a line.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/bench/burst.h"
#include "core/result.h"

namespace corvane::client {

inline constexpr size_t kMaxBenchOrigins = 64;

// An http:// or https:// URL with a host part and no white space or control characters.
Result<Unit> check_origin_url(std::string_view url);

// Blank lines and lines starting with '#' are skipped; the name (rest of the line, trimmed)
// defaults to the URL. Errors name the line.
Result<std::vector<BenchOrigin>> parse_origins_file(std::string_view text);

inline constexpr size_t kMaxOriginsFileBytes = 1 << 20;

// The file at `path` (at most 1 MiB), parsed; errors name the path.
Result<std::vector<BenchOrigin>> read_origins_file(const std::string& path);

}  // namespace corvane::client
