/*
 * Splits a comma-separated list into HOST:PORT entries and checks their form, without looking up
 * any name. entry_problem holds the rules for one entry and returns the reason it fails, or an
 * empty string. check_server_list runs it over what server_entries found; check_listen_address
 * runs it on a single address and then also demands an IP literal. The entries are views into the
 * caller's text, so that text must outlive them.
 */
#include "server_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

using corvane::ErrorCategory;
using corvane::make_error;

namespace {

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_ipv6_char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Empty when the entry is fine, else why it is not.
std::string entry_problem(std::string_view entry) {
    std::string_view host, port;
    if (entry.starts_with("[")) {
        size_t close = entry.find(']');
        // The size test comes before entry[close + 1] is read, so text ending at the bracket fails
        // here. In "[::1]:8443" close is 4, which gives host "::1" and port "8443".
        if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':')
            return "expected [IPV6]:PORT";
        host = entry.substr(1, close - 1);
        port = entry.substr(close + 2);
        if (host.empty()) return "empty host";
        // A zone ("%eth0") may follow the address.
        std::string_view zone = host.substr(std::min(host.find('%'), host.size()));
        // Without a '%' the zone is empty and the whole host is checked. For "fe80::1%eth0" this
        // loop sees "fe80::1" and the next one "eth0". Only the characters are checked, not how
        // they are grouped.
        for (char c : host.substr(0, host.size() - zone.size()))
            if (!is_ipv6_char(c)) return "not an IPv6 address inside the brackets";
        // Skips the '%' itself. The min matters for an empty zone, where substr(1) would throw.
        for (char c : zone.substr(std::min<size_t>(1, zone.size())))
            if (!is_host_char(c)) return "not an IPv6 zone after '%'";
    } else {
        size_t colon = entry.rfind(':');
        if (colon == std::string_view::npos) return "expected HOST:PORT";
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
        if (host.empty()) return "empty host";
        // The split was at the last colon, so an unbracketed "::1:8443" leaves "::1" as host and
        // gets this hint rather than a complaint about its characters.
        if (host.find(':') != std::string_view::npos) return "IPv6 addresses go in brackets, as [::1]:8443";
        for (char c : host)
            if (!is_host_char(c)) return "the host may hold only letters, digits, '-', '_' and '.'";
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "80x" is caught by the end test, and a number
    // too big for unsigned is caught by ec.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return "the port must be a number from 1 to 65535";
    return {};
}

}  // namespace

std::vector<std::string_view> server_entries(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        size_t comma = text.find(',');
        // At the last entry comma is npos and substr takes all the rest. "a:1, ,b:2" gives "a:1"
        // and "b:2".
        std::string_view entry = trim(text.substr(0, comma));
        if (!entry.empty()) out.push_back(entry);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

corvane::Result<corvane::Unit> check_server_list(std::string_view text) {
    auto entries = server_entries(text);
    for (std::string_view entry : entries)
        if (std::string why = entry_problem(entry); !why.empty())
            return make_error(ErrorCategory::Config, "malformed --server address '" + std::string(entry) + "': " + why);
    // Reached for empty text and for text of only blanks and commas, which the loop above lets
    // through.
    if (entries.empty()) return make_error(ErrorCategory::Config, "--server names no address (expected HOST:PORT)");
    return corvane::Unit{};
}

// Unlike the server list, the text is not trimmed: a blank on either side fails as a bad host
// character or a bad port.
corvane::Result<corvane::Unit> check_listen_address(std::string_view text, std::string_view flag) {
    auto bad = [&](const std::string& why) {
        return make_error(ErrorCategory::Config, "malformed " + std::string(flag) + " address '" + std::string(text) +
                                                     "': " + why);
    };
    if (std::string why = entry_problem(text); !why.empty()) return bad(why);
    bool v6 = text.starts_with("[");
    // entry_problem has passed, so the bracket or colon searched for here is present. The copy
    // gives inet_pton the terminated string it needs.
    std::string host(v6 ? text.substr(1, text.find(']') - 1) : text.substr(0, text.rfind(':')));
    unsigned char addr[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), addr) != 1) return bad("expected an IP address, not a name");
    return corvane::Unit{};
}
