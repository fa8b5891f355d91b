/*
 * Sorts command-line words into values, lists and switches, and checks number text. parse_flags()
 * walks the words once, splits "--name=value" and looks the name up in the caller's sets. It stops
 * at the first word it cannot place, with earlier flags already stored, so error must be looked at
 * before the rest is used.
 */
#include "cli_args.h"

#include <charconv>
#include <cmath>

ParsedArgs parse_flags(const std::vector<std::string>& args, const std::set<std::string>& with_value,
                       const std::set<std::string>& bare, const std::set<std::string>& repeatable) {
    ParsedArgs out;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string value;
        bool has_inline = false;
        if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_inline = true;
        }
        // A bare switch written as "--json=1" does not match here and, unless it is also listed as
        // taking a value, ends as an unknown argument.
        if (bare.count(a) && !has_inline) {
            out.switches.insert(a);
        } else if (with_value.count(a) || repeatable.count(a)) {
            if (!has_inline) {
                if (i + 1 >= args.size()) {
                    out.error = "missing value for " + a;
                    return out;
                }
                value = args[++i];
            }
            if (repeatable.count(a))
                out.lists[a].push_back(value);
            else
                out.values[a] = value;
        } else {
            out.error = "unknown argument: " + args[i];
            return out;
        }
    }
    return out;
}

std::optional<unsigned long> parse_number(const std::string& s, unsigned long max) {
    // Ten digits reach at most 9999999999, so v cannot wrap where unsigned long has 64 bits.
    if (s.empty() || s.size() > 10) return std::nullopt;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

std::optional<double> parse_decimal(const std::string& s, double max) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    for (char c : s)
        if ((c < '0' || c > '9') && c != '.') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    // The whole text must be used up: "2.5.1" parses as 2.5 and stops at the second dot, so it is
    // refused.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v > max) return std::nullopt;
    return v;
}
