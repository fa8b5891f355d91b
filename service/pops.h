// The relay list served at /v1/pops: validation of the operator's file and the response body.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::service {

struct PopPreset {
    std::string id;
    std::string label;
    std::string region;
    std::string host;  // "name-or-ipv4:port"
    bool operator==(const PopPreset&) const = default;
};

// {"pops": [{"id", "label", "region", "host"}, ...]}: all four keys non-empty text, nothing else,
// ids unique, host with a port. Any fault refuses the whole document.
Result<std::vector<PopPreset>> parse_pops_document(std::string_view json);

// The /v1/pops body.
std::string pops_body(const std::vector<PopPreset>& pops);

}  // namespace corvane::service
