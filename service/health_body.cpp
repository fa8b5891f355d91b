/*
 * Builds the JSON health reply from the version, the address facts and the probe list, leaving out
 * what is unknown.
 */
#include "service/health_body.h"

#include <cmath>

namespace corvane::service {

std::string health_body(const std::optional<std::string>& version, const NetworkFacts& facts,
                        const nlohmann::ordered_json& flight_probes) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (version) doc["version"] = *version;
    if (facts.asn) doc["detected_asn"] = *facts.asn;
    if (facts.org) doc["detected_org"] = *facts.org;
    // Both or neither: half a position is no position.
    if (facts.lat && facts.lon && std::isfinite(*facts.lat) && std::isfinite(*facts.lon)) {
        doc["detected_lat"] = *facts.lat;
        doc["detected_lon"] = *facts.lon;
    }
    // Anything but an array, null included, becomes an empty list, so readers can loop over it
    // without a check.
    doc["flight_probes"] = flight_probes.is_array() ? flight_probes : nlohmann::ordered_json::array();
    // The organization name comes from a database file and may hold invalid UTF-8; `replace` swaps
    // in U+FFFD where the default handler would throw.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane::service
