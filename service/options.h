// corvane-service's command line.
#pragma once
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::service {

struct CommandLine {
    bool help = false;
    bool version = false;
    std::string config_file;
    std::string listen;     // overrides the file's "listen"
    std::string cert_file;  // with key_file: overrides the file's "tls"
    std::string key_file;
};

// args excludes the program name. "--flag value" and "--flag=value" both work.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace corvane::service
