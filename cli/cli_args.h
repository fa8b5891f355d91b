// Small flag parser: "--name value", "--name=value" and bare switches.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ParsedArgs {
    std::map<std::string, std::string> values;
    std::set<std::string> switches;
    std::string error;  // non-empty when parsing failed
};

// `with_value` names flags that take a value; `bare` names switches.
ParsedArgs parse_flags(const std::vector<std::string>& args, const std::set<std::string>& with_value,
                       const std::set<std::string>& bare);

std::optional<unsigned long> parse_number(const std::string& s, unsigned long max);
