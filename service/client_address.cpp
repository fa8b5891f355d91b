/*
 * Flattens the header values into one list of hops and walks it from the end, moving one address
 * further only while the current one is a trusted proxy.
 */
#include "service/client_address.h"

#include <string_view>

namespace corvane::service {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The views point into `values`, which must outlive the result.
std::vector<std::string_view> hops(const std::vector<std::string>& values) {
    std::vector<std::string_view> out;
    for (const std::string& v : values) {
        std::string_view rest = v;
        while (true) {
            const size_t comma = rest.find(',');
            out.push_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

}  // namespace

IpAddress choose_client_address(const IpAddress& peer, const std::vector<std::string>& forwarded_for,
                                const NetworkSet& trusted_proxies) {
    if (!trusted_proxies.contains(peer)) return peer;
    IpAddress current = peer;
    const auto list = hops(forwarded_for);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        auto hop = parse_ip(*it);
        if (!hop) return current;
        current = *hop;
        if (!trusted_proxies.contains(current)) return current;
    }
    return current;
}

}  // namespace corvane::service
