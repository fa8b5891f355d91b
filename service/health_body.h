// The /v1/health body.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::service {

// What the address databases know about one client address.
struct NetworkFacts {
    std::optional<int64_t> asn;
    std::optional<std::string> org;
    std::optional<double> lat;
    std::optional<double> lon;
    bool operator==(const NetworkFacts&) const = default;
};

// Absent values are left out; "flight_probes" is always a list (possibly empty).
std::string health_body(const std::optional<std::string>& version, const NetworkFacts& facts,
                        const nlohmann::ordered_json& flight_probes);

}  // namespace corvane::service
