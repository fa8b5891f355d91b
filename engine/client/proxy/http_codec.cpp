/*
 * Finds where an HTTP request head ends and turns that head into a plan to tunnel, forward, reject
 * or close. find_head_end gives the split point, and plan_http_request takes the two parts.
 * CONNECT keeps the bytes after the head as they are; other methods are rewritten for the origin,
 * with a framer that tracks how much of the body is still to come. There is no I/O and no state
 * kept between calls.
 */
#include "client/proxy/http_codec.h"

#include <algorithm>
#include <vector>

#include "client/base/split_host_port.h"
#include "core/utf8.h"

namespace corvane::client {
namespace {

// Lines end at "\n"; a "\r" before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    // Holds at least one line even for empty text, which is what makes lines.front() valid in
    // plan_http_request. The views point into `text`, so the text must outlive them.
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
    // The sizes are compared first because std::equal trusts `b` to be as long as `a`.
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

std::optional<HeadEnd> find_head_end(ByteView buf) {
    // A line feed, an optional carriage return, then another line feed ends the head.
    for (size_t i = 0; i < buf.size(); ++i) {
        if (buf[i] != '\n') continue;
        // For "GET / HTTP/1.1\r\n\r\n" the first line feed is at i = 15, j steps over the "\r" to
        // 17, and the result is head_len 14, body_start 18. If the buffer stops before the second
        // line feed nothing is returned, and a call with more bytes scans again from the start.
        size_t j = i + 1;
        if (j < buf.size() && buf[j] == '\r') ++j;
        if (j < buf.size() && buf[j] == '\n') {
            size_t head_len = (i > 0 && buf[i - 1] == '\r') ? i - 1 : i;
            return HeadEnd{head_len, j + 1};
        }
    }
    return std::nullopt;
}

namespace {

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// The body framing the headers declare; nullopt when they are contradictory or unsupported
// (both lengths given, lengths that differ, a coding other than plain "chunked").
std::optional<RequestBodyFramer> body_framing(const std::vector<std::string_view>& lines) {
    std::optional<uint64_t> length;
    bool chunked = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_ows(line.substr(colon + 1));
        if (iequals_ascii(name, "content-length")) {
            // Eighteen digits reach at most 10^18 - 1, which fits in 64 bits, so the sum below
            // cannot overflow.
            if (value.empty() || value.size() > 18) return std::nullopt;
            uint64_t v = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return std::nullopt;
                v = v * 10 + uint64_t(c - '0');
            }
            // Repeated lengths pass if they are equal as numbers: "5" and "05" agree, "5" and "6"
            // do not.
            if (length && *length != v) return std::nullopt;
            length = v;
        } else if (iequals_ascii(name, "transfer-encoding")) {
            // A second Transfer-Encoding is refused even when it repeats "chunked", and so is a
            // list such as "gzip, chunked".
            if (chunked || !iequals_ascii(value, "chunked")) return std::nullopt;
            chunked = true;
        }
    }
    // With both given, two readers could disagree on where the body ends.
    if (chunked && length) return std::nullopt;
    if (chunked) return RequestBodyFramer::chunked();
    // No length header means an empty body, so bytes after the head are not forwarded.
    return RequestBodyFramer::length(length.value_or(0));
}

}  // namespace

HttpPlan plan_http_request(ByteView head, ByteView after_head) {
    HttpPlan plan;
    std::string text = utf8_lossy(head);
    std::vector<std::string_view> lines = split_lines(text);
    std::vector<std::string> parts = split_unicode_whitespace(lines.front());
    // A request line of fewer than three words, such as "GET /", leaves the default kind, Close.
    if (parts.size() < 3) return plan;
    const std::string& method = parts[0];
    const std::string& target = parts[1];
    const std::string& version = parts[2];

    if (iequals_ascii(method, "CONNECT")) {
        auto hp = parse_proxy_target(target, 443);
        if (!hp) {
            plan.kind = HttpPlan::Kind::BadRequest;
            return plan;
        }
        plan.kind = HttpPlan::Kind::Connect;
        plan.host = std::move(hp->host);
        plan.port = hp->port;
        plan.initial.assign(after_head.begin(), after_head.end());
        return plan;
    }

    std::string_view rest = target;
    if (rest.size() > 6 && rest.starts_with("http://")) rest.remove_prefix(7);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    auto hp = parse_proxy_target(authority, 80);
    auto body = body_framing(lines);
    if (!hp || !body) {
        plan.kind = HttpPlan::Kind::BadRequest;
        return plan;
    }

    plan.kind = HttpPlan::Kind::Forward;
    plan.host = std::move(hp->host);
    plan.port = hp->port;
    Bytes& out = plan.initial;
    out.reserve(head.size() + after_head.size() + 16);
    append(out, method);
    append(out, " ");
    append(out, path);
    append(out, " ");
    append(out, version);
    append(out, "\r\n");
    // The client's connection headers give way to the single "Connection: close" below, as one
    // connection carries one request. Other headers keep their order, and lines that ended in a
    // bare "\n" leave with "\r\n".
    for (size_t i = 1; i < lines.size(); ++i) {
        if (starts_with_ascii_ci(lines[i], "proxy-connection:") || starts_with_ascii_ci(lines[i], "connection:"))
            continue;
        append(out, lines[i]);
        append(out, "\r\n");
    }
    append(out, "Connection: close\r\n\r\n");
    // take() also advances the framer, so it has to run before the move into the plan. With
    // Content-Length 10 and 4 bytes here, 4 are appended and the framer goes on expecting 6; with
    // 12 bytes, 10 are appended and 2 dropped.
    size_t body_bytes = body->take(after_head);
    out.insert(out.end(), after_head.begin(), after_head.begin() + ptrdiff_t(body_bytes));
    plan.body = std::move(body);
    return plan;
}

}  // namespace corvane::client
