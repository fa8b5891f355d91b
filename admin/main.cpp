// corvane-admin: the operator's commands for a relay fleet (tokens, revocations, relays, keys).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin/admin_commands.h"
#include "service/config.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string config_path;
    // --config counts only as the first word. Both words are erased so that the command starts at
    // args[0], and the environment variable is looked at only without the flag.
    if (args.size() >= 2 && args[0] == "--config") {
        config_path = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (const char* env = std::getenv("CORVANE_ADMIN_CONFIG")) {
        config_path = env;
    }
    // Comes before the configuration is required, so help works without one. Asked-for help goes
    // to stdout with status 0, a missing command to stderr with 2.
    if (args.empty() || args[0] == "--help") {
        std::fputs(corvane::admin::usage_text().c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (config_path.empty()) {
        std::fputs("corvane-admin: no --config and no CORVANE_ADMIN_CONFIG\n", stderr);
        return 2;
    }
    auto config = corvane::service::load_service_config(config_path);
    if (!config) {
        std::fprintf(stderr, "corvane-admin: %s\n", config.error().message.c_str());
        return 2;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto out = corvane::admin::run_command(config.value(), args, now);
    // A failed command exits with 1, while a missing or unreadable configuration exits with 2.
    if (!out) {
        std::fprintf(stderr, "corvane-admin: %s\n", out.error().message.c_str());
        return 1;
    }
    std::fputs(out->c_str(), stdout);
    return 0;
}
