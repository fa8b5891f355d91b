#include "client/proxy/http_codec.h"

#include <algorithm>
#include <vector>

#include "client/proxy/split_host_port.h"
#include "core/utf8.h"

namespace corvane::client {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Lines end at "\n"; a "\r" before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lo(x) == lo(y);
           });
}

bool starts_with_ascii_ci(std::string_view s, std::string_view lower_prefix) {
    return s.size() >= lower_prefix.size() && iequals_ascii(s.substr(0, lower_prefix.size()), lower_prefix);
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

std::optional<size_t> find_head_end(ByteView buf) {
    auto it = std::search(buf.begin(), buf.end(), kHeadEnd.begin(), kHeadEnd.end());
    if (it == buf.end()) return std::nullopt;
    return size_t(it - buf.begin());
}

HttpPlan plan_http_request(ByteView head, ByteView after_head) {
    HttpPlan plan;
    std::string text = utf8_lossy(head);
    std::vector<std::string_view> lines = split_lines(text);
    std::vector<std::string> parts = split_unicode_whitespace(lines.front());
    if (parts.size() < 3) return plan;
    const std::string& method = parts[0];
    const std::string& target = parts[1];
    const std::string& version = parts[2];

    if (iequals_ascii(method, "CONNECT")) {
        HostPort hp = split_host_port(target, 443);
        plan.kind = HttpPlan::Kind::Connect;
        plan.host = std::move(hp.host);
        plan.port = hp.port;
        plan.initial.assign(after_head.begin(), after_head.end());
        return plan;
    }

    std::string_view rest = target;
    if (rest.size() > 6 && rest.starts_with("http://")) rest.remove_prefix(7);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    HostPort hp = split_host_port(authority, 80);

    plan.kind = HttpPlan::Kind::Forward;
    plan.host = std::move(hp.host);
    plan.port = hp.port;
    Bytes& out = plan.initial;
    out.reserve(head.size() + after_head.size() + 16);
    append(out, method);
    append(out, " ");
    append(out, path);
    append(out, " ");
    append(out, version);
    append(out, "\r\n");
    for (size_t i = 1; i < lines.size(); ++i) {
        if (starts_with_ascii_ci(lines[i], "proxy-connection:")) continue;
        append(out, lines[i]);
        append(out, "\r\n");
    }
    append(out, "\r\n");
    out.insert(out.end(), after_head.begin(), after_head.end());
    return plan;
}

}  // namespace corvane::client
