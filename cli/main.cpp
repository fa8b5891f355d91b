// corvane: the headless client. Runs the tunnel engine or its burst benchmark.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "version.h"

namespace {
constexpr const char* kUsage =
    "usage: corvane <command> [options]\n"
    "\n"
    "commands:\n"
    "  run     start the tunnel engine and its local proxies\n"
    "  bench   time a burst of downloads directly and through the SOCKS5 proxy\n"
    "\n"
    "Run 'corvane <command> --help' for the options of a command; 'corvane --version' for the version.\n";
}

int main(int argc, char** argv) {
    // Skips the program name, so args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // A missing command is a usage error, on standard error with status 2, while help that was
        // asked for goes to standard output with status 0.
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args[0] == "--version" || args[0] == "-V" || args[0] == "version") {
        std::printf("corvane %s\n", kCorvaneVersion);
        return 0;
    }
    std::string cmd = args[0];
    // The command word is taken off because parse_flags() would report it as an unknown argument.
    // cmd is a copy, so it outlives the erase.
    args.erase(args.begin());
    if (cmd == "run") return run_command(args);
    if (cmd == "bench") return bench_command(args);
    // Names are matched exactly, so "Run" ends here too.
    std::fprintf(stderr, "corvane: unknown command '%s'\n%s", cmd.c_str(), kUsage);
    return 2;
}
