#include <cstdio>

#include "cli_args.h"
#include "commands.h"
#include "client/corvane.h"

namespace {
constexpr const char* kBenchUsage =
    "usage: corvane bench [--socks ADDR]\n"
    "\n"
    "Fetches six public pages at once with curl, first through the SOCKS5 proxy at ADDR\n"
    "(default 127.0.0.1:1080), then directly, and prints the result as JSON.\n"
    "\n"
    "  --socks ADDR   SOCKS5 proxy address (IP:port)\n"
    "  --help         show this help\n";
}

int bench_command(const std::vector<std::string>& args) {
    ParsedArgs p = parse_flags(args, {"--socks"}, {"--help", "-h"});
    if (!p.error.empty()) {
        std::fprintf(stderr, "corvane bench: %s\n%s", p.error.c_str(), kBenchUsage);
        return 2;
    }
    if (p.switches.count("--help") || p.switches.count("-h")) {
        std::fputs(kBenchUsage, stdout);
        return 0;
    }
    auto it = p.values.find("--socks");
    char* json = corvane_run_bench_json(it == p.values.end() ? nullptr : it->second.c_str());
    std::printf("%s\n", json ? json : "{}");
    corvane_free_string(json);
    return 0;
}
