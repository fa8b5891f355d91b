/*
 * Checks the operator's relay list and renders an accepted list as the response body.
 * parse_pops_document stops at the first fault and names the entry by its index, so one bad entry
 * yields no list at all. pops_body writes from the parsed structs, so the file's own layout and
 * key order do not reach clients.
 */
#include "service/pops.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

namespace corvane::service {
namespace {

using nlohmann::json;

// A document this long is not a relay list; refuse rather than hold it.
constexpr size_t kMaxPops = 1000;

Error bad(const std::string& what) { return make_error(ErrorCategory::Config, "pops file: " + what); }

// The last colon must also be the only one, which rules out IPv6 literals. The name before it only
// has to be non-empty. A port of 70000 fails the range test, and one too big for an int sets ec.
bool valid_host_port(const std::string& host) {
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos || colon == 0 || host.find(':') != colon) return false;
    int port = 0;
    const char* first = host.data() + colon + 1;
    const char* last = host.data() + host.size();
    auto [end, ec] = std::from_chars(first, last, port);
    return first != last && ec == std::errc() && end == last && port > 0 && port <= 65535;
}

}  // namespace

Result<std::vector<PopPreset>> parse_pops_document(std::string_view text) {
    // The final false makes a syntax error return a discarded value instead of throwing.
    const json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return bad("not valid JSON");
    if (!doc.is_object()) return bad("top level must be an object");
    for (const auto& [key, _] : doc.items())
        if (key != "pops") return bad("unknown key \"" + key + "\"");
    // The presence test must come first: operator[] on a const object requires the key to exist.
    if (!doc.contains("pops") || !doc["pops"].is_array()) return bad("\"pops\" must be a list");
    const json& list = doc["pops"];
    if (list.size() > kMaxPops) return bad("more than " + std::to_string(kMaxPops) + " entries");

    std::vector<PopPreset> out;
    std::set<std::string> ids;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string where = "pops[" + std::to_string(i) + "]";
        const json& item = list[i];
        if (!item.is_object()) return bad(where + " must be an object");
        PopPreset p;
        // fields and names run in parallel, so a new key needs an entry at the same position in
        // both, plus a change to the loop bound and the size test below.
        std::string* fields[] = {&p.id, &p.label, &p.region, &p.host};
        const char* names[] = {"id", "label", "region", "host"};
        for (size_t f = 0; f < 4; ++f) {
            auto it = item.find(names[f]);
            if (it == item.end()) return bad(where + " lacks \"" + names[f] + "\"");
            // The type is tested first because get_ref throws on anything but a string.
            if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
                return bad(where + " \"" + names[f] + "\" must be non-empty text");
            }
            *fields[f] = it->get<std::string>();
        }
        // All four keys were found above, so any other size means there are extra ones.
        if (item.size() != 4) return bad(where + " has keys other than id, label, region, host");
        if (!valid_host_port(p.host)) return bad(where + " host \"" + p.host + "\" is not name:port");
        if (!ids.insert(p.id).second) return bad(where + " repeats id \"" + p.id + "\"");
        out.push_back(std::move(p));
    }
    return out;
}

std::string pops_body(const std::vector<PopPreset>& pops) {
    // The ordered type keeps keys as inserted, id first; plain json would sort them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : pops) {
        list.push_back({{"id", p.id}, {"label", p.label}, {"region", p.region}, {"host", p.host}});
    }
    nlohmann::ordered_json doc = {{"pops", std::move(list)}};
    // Invalid UTF-8 in a label is replaced rather than making dump throw; -1 writes the body
    // without line breaks.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane::service
