// Command line of linkem: commands, profile overrides, namespace names.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "linkem/profile.h"

namespace corvane::linkem {

enum class Command { Up, Down, Profiles, Help, Version };

struct Options {
    Command command = Command::Help;
    Profile link;                  // the named profile with overrides applied
    std::optional<uint64_t> seed;  // none: pick one and print it
    bool reorder = false;
    std::string cabin_ns = "cabin";
    std::string ground_ns = "ground";
    std::string cabin_addr = "10.77.0.1";
    std::string ground_addr = "10.77.0.2";
    std::string device = "linkem0";  // TUN name, the same in both namespaces
};

// args excludes the program name.
Result<Options> parse_options(const std::vector<std::string>& args);
std::string help_text();

}  // namespace corvane::linkem
