// corvane-admin's commands over the service's store and key files. Each returns the text to
// print on standard output; a token is printed once, here, and stored nowhere.
#pragma once
#include <string>
#include <vector>

#include "core/result.h"
#include "service/config.h"

namespace corvane::admin {

// args: the words after the program name and --config (e.g. {"token", "mint", "--account", "a"}).
Result<std::string> run_command(const service::ServiceConfig& config, const std::vector<std::string>& args,
                                int64_t now_unix);

std::string usage_text();

}  // namespace corvane::admin
