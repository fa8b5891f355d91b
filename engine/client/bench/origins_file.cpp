/*
 * Reads the benchmark's pages from a text file, strictly: the first bad line fails the whole file.
 * The reader loads the file up to a size limit and hands the text to the parser, which cuts it
 * into lines, splits each into URL and name and checks the URL. The parser puts the line number on
 * an error and the reader adds the path.
 */
#include "client/bench/origins_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace corvane::client {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_control(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<Unit> check_origin_url(std::string_view url) {
    std::string_view rest = url;
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else
        return make_error(ErrorCategory::Config, "URL must start with http:// or https://: " + std::string(url));
    if (rest.empty() || rest.front() == '/')
        return make_error(ErrorCategory::Config, "URL has no host: " + std::string(url));
    for (char c : url)
        if (is_blank(c) || is_control(c))
            return make_error(ErrorCategory::Config, "URL contains white space or control characters");
    return Unit{};
}

Result<std::vector<BenchOrigin>> parse_origins_file(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // byte order mark some editors write
    std::vector<BenchOrigin> origins;
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline leaves nl at npos, and then all the remaining text is
        // consumed, which ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Counted before blank lines and comments are skipped, so the number in an error matches
        // the file.
        ++line_no;
        auto fail = [&](const std::string& why) {
            return make_error(ErrorCategory::Config, "line " + std::to_string(line_no) + ": " + why);
        };
        // Must come before the control character test, which would refuse the carriage return of a
        // CRLF line end.
        if (line.ends_with('\r')) line.remove_suffix(1);
        for (char c : line)
            if (c != '\t' && is_control(c)) return fail("control character in line");
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        size_t gap = line.find_first_of(" \t");
        std::string_view url = line.substr(0, gap);
        std::string_view name = gap == std::string_view::npos ? url : trim(line.substr(gap));
        if (Result<Unit> ok = check_origin_url(url); !ok) return fail(ok.error().message);
        // Tested before the push, so exactly 64 origins pass and the next one fails.
        if (origins.size() == kMaxBenchOrigins)
            return fail("more than " + std::to_string(kMaxBenchOrigins) + " origins");
        origins.push_back({std::string(name), std::string(url)});
    }
    if (origins.empty()) return make_error(ErrorCategory::Config, "no origins: every line is blank or a comment");
    return origins;
}

Result<std::vector<BenchOrigin>> read_origins_file(const std::string& path) {
    auto fail = [&](const std::string& why) {
        return make_error(ErrorCategory::Config, "cannot read origins file " + path + ": " + why);
    };
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(std::strerror(errno));
    std::string text;
    char buf[8192];
    // The loop stops after the chunk that passes the limit, so text never holds more than 1 MiB
    // plus one 8 KiB buffer.
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxOriginsFileBytes) text.append(buf, n);
    const bool failed = std::ferror(f);
    // Saved at once because fclose may change errno.
    const int err = errno;
    std::fclose(f);
    if (failed) return fail(std::strerror(err));
    if (text.size() > kMaxOriginsFileBytes)
        return make_error(ErrorCategory::Config, "origins file " + path + " is larger than 1 MiB");
    auto origins = parse_origins_file(text);
    if (!origins) return make_error(ErrorCategory::Config, "origins file " + path + ": " + origins.error().message);
    return origins;
}

}  // namespace corvane::client
