/*
 * Works on the raw bytes of a request: request_head_end finds where the head stops, and
 * check_request_head walks the lines up to there. The walk yields just the body length, which
 * stays 0 without a Content-Length; other headers are checked for shape and passed over. The first
 * fault ends the walk with a Protocol error. Lines are views into the caller's buffer, which must
 * stay alive during the call.
 */
#include "service/request_head.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace corvane::service {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Bodies here are small: 19 digits fit in 64 bits, and anything longer is refused anyway.
constexpr size_t kMaxLengthDigits = 18;

Result<HeadFraming> refuse(const std::string& why) { return make_error(ErrorCategory::Protocol, why); }

}  // namespace

std::optional<size_t> request_head_end(std::string_view bytes) {
    // A bare LF ending is accepted by the library; find either form, whichever comes first.
    const size_t crlf = bytes.find("\r\n\r\n");
    const size_t lf = bytes.find("\n\n");
    size_t end = std::string_view::npos;
    // The offset includes the blank line: "GET / HTTP/1.1" is 14 characters, so with its four
    // ending characters the head ends at 18.
    if (crlf != std::string_view::npos) end = crlf + 4;
    // end starts as npos, the largest size_t, so min also works when only the bare LF form was
    // found.
    if (lf != std::string_view::npos) end = std::min(end, lf + 2);
    if (end == std::string_view::npos) return std::nullopt;
    return end;
}

Result<HeadFraming> check_request_head(std::string_view head) {
    if (head.find('\0') != std::string_view::npos) return refuse("NUL byte in the request head");
    HeadFraming framing;
    bool have_length = false;
    bool first = true;
    while (!head.empty()) {
        const size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
        // Removes one CR, the one belonging to the line ending, so a CR still in the line is a
        // bare one. The request line goes through this test too.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return refuse("bare CR in the request head");
        if (first) {
            first = false;
            continue;  // the request line is the library's to parse
        }
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') return refuse("folded header line");
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return refuse("header line without a colon");
        const std::string_view name = line.substr(0, colon);
        // The name is not trimmed, so "Content-Length : 5" is refused here instead of passing as
        // some unknown header.
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) return refuse("bad header name");
        const std::string_view value = trim_ows(line.substr(colon + 1));
        if (iequals(name, "Transfer-Encoding")) return refuse("Transfer-Encoding is not accepted");
        if (iequals(name, "Content-Length")) {
            // Refused even when both values agree.
            if (have_length) return refuse("more than one Content-Length");
            have_length = true;
            // At most 18 digits stay below 2^64, and digits alone leave no sign or list such as
            // "5, 5", so stoull below cannot throw for range or format.
            if (value.empty() || value.size() > kMaxLengthDigits ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return refuse("Content-Length is not a number");
            }
            framing.content_length = std::stoull(std::string(value));
        }
    }
    return framing;
}

}  // namespace corvane::service
