/*
 * Splits address text into a host and a port under two policies that share one digit parser. The
 * lenient split always returns a result: a port that does not parse leaves the default port in
 * place. The strict parse, for proxy targets, returns nullopt on such a port and ends with the
 * host check.
 */
#include "client/base/split_host_port.h"

namespace corvane::client {
namespace {

// Decimal digits with an optional leading "+", value within 16 bits.
std::optional<uint16_t> parse_port(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint32_t(c - '0');
        // Tested after each digit, so v stays at or below 655359 and cannot wrap however long the
        // text is.
        if (v > 65535) return std::nullopt;
    }
    return uint16_t(v);
}

}  // namespace

HostPort split_host_port(std::string_view text, uint16_t default_port) {
    if (text.starts_with('[')) {
        size_t close = text.find(']', 1);
        if (close != std::string_view::npos) {
            HostPort hp{std::string(text.substr(1, close - 1)), default_port};
            std::string_view after = text.substr(close + 1);
            if (after.starts_with(':'))
                if (auto p = parse_port(after.substr(1))) hp.port = *p;
            return hp;
        }
    }
    // The last colon counts only if a port follows it: "a:443" gives host "a" and port 443, while
    // "a:b" stays whole.
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos)
        if (auto p = parse_port(text.substr(colon + 1))) return {std::string(text.substr(0, colon)), *p};
    return {std::string(text), default_port};
}

bool is_valid_target_host(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
    // characters.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
}

std::optional<HostPort> parse_proxy_target(std::string_view text, uint16_t default_port) {
    HostPort hp{{}, default_port};
    std::string_view port_text;
    bool has_port = false;
    if (text.starts_with('[')) {
        size_t close = text.find(']', 1);
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = std::string(text.substr(1, close - 1));
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return std::nullopt;
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            // More than one colon is an IPv6 address that needed brackets.
            if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
            port_text = text.substr(colon + 1);
            has_port = true;
        }
        // Without a colon the npos count makes substr take the whole text.
        hp.host = std::string(text.substr(0, colon));
    }
    if (has_port) {
        if (port_text.starts_with('+')) return std::nullopt;
        auto p = parse_port(port_text);
        // parse_port accepts 0, so the lower bound is checked here.
        if (!p || *p == 0) return std::nullopt;
        hp.port = *p;
    }
    if (!is_valid_target_host(hp.host)) return std::nullopt;
    return hp;
}

}  // namespace corvane::client
