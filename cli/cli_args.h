// Small flag parser: "--name value", "--name=value" and bare switches.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ParsedArgs {
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> lists;  // repeatable flags, in order given
    std::set<std::string> switches;
    std::string error;  // non-empty when parsing failed
};

// `with_value` names flags that take a value; `bare` names switches; `repeatable` names flags
// that take a value and may be given more than once.
ParsedArgs parse_flags(const std::vector<std::string>& args, const std::set<std::string>& with_value,
                       const std::set<std::string>& bare, const std::set<std::string>& repeatable = {});

std::optional<unsigned long> parse_number(const std::string& s, unsigned long max);
// Plain decimal ("5", "2.5"), no sign or exponent, at most `max`.
std::optional<double> parse_decimal(const std::string& s, double max);
