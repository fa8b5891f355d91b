#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_args.h"
#include "commands.h"
#include "client/corvane.h"
#include "status_line.h"

namespace {

constexpr const char* kRunUsage =
    "usage: corvane run --server ADDR[,ADDR...] [options]\n"
    "\n"
    "Starts the tunnel engine with loopback proxies and prints one status line a second.\n"
    "The access token is read from the CORVANE_TOKEN environment variable or from\n"
    "--token-file (never from the command line, where other users could see it).\n"
    "\n"
    "  --server ADDR[,ADDR...]  relay address(es), host:port\n"
    "  --token-file PATH        file whose first line is the access token\n"
    "  --carriers N             carrier connections of the striped tier (1-32, default 4)\n"
    "  --socks-port P           SOCKS5 port on 127.0.0.1 (default 1080, 0 = none)\n"
    "  --http-port P            HTTP proxy port on 127.0.0.1 (default 8080, 0 = none)\n"
    "  --dns-listen ADDR        serve fake-address DNS on ADDR (QUIC tier only), e.g. 127.0.0.1:5353\n"
    "  --block-trackers         refuse ad, tracking and OS-update hosts\n"
    "  --json                   print the raw statistics JSON instead of the status line\n"
    "  --help                   show this help\n"
    "\n"
    "Stop with Ctrl-C.\n";

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "corvane run: %s\n\n%s", msg.c_str(), kRunUsage);
    return 2;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

}  // namespace

int run_command(const std::vector<std::string>& args) {
    ParsedArgs p = parse_flags(args, {"--server", "--token-file", "--carriers", "--socks-port", "--http-port", "--dns-listen"},
                               {"--json", "--block-trackers", "--help", "-h"});
    if (!p.error.empty()) return usage_error(p.error);
    if (p.switches.count("--help") || p.switches.count("-h")) {
        std::fputs(kRunUsage, stdout);
        return 0;
    }
    auto get = [&](const char* k, std::string def) {
        auto it = p.values.find(k);
        return it == p.values.end() ? def : it->second;
    };
    std::string server = get("--server", "");
    if (server.empty()) return usage_error("--server is required");

    std::string token;
    if (p.values.count("--token-file")) {
        std::ifstream in(p.values["--token-file"]);
        if (!in) return usage_error("cannot read token file " + p.values["--token-file"]);
        std::getline(in, token);
        token = trim(token);
        if (token.empty()) return usage_error("token file " + p.values["--token-file"] + " is empty");
    } else if (const char* env = std::getenv("CORVANE_TOKEN"); env && *env) {
        token = env;
    } else {
        return usage_error("no access token: set CORVANE_TOKEN or pass --token-file");
    }

    auto carriers = parse_number(get("--carriers", "4"), 1000);
    auto socks_port = parse_number(get("--socks-port", "1080"), 65535);
    auto http_port = parse_number(get("--http-port", "8080"), 65535);
    if (!carriers) return usage_error("--carriers must be a number");
    if (!socks_port || !http_port) return usage_error("ports must be numbers from 0 to 65535");
    bool json = p.switches.count("--json") > 0;

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    nlohmann::json config = {{"server", server},
                             {"token", token},
                             {"carriers", *carriers},
                             {"socks_port", *socks_port},
                             {"http_port", *http_port},
                             {"dns_listen", get("--dns-listen", "")},
                             {"block_trackers", p.switches.count("--block-trackers") > 0}};
    if (corvane_start_json(config.dump().c_str()) != 0) {
        std::fprintf(stderr, "corvane run: engine did not start\n");
        return 1;
    }
    while (!g_stop.load()) {
        for (int i = 0; i < 10 && !g_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (g_stop.load()) break;
        char* stats = corvane_stats_json();
        std::string text = stats ? stats : "{}";
        corvane_free_string(stats);
        std::printf("%s\n", json ? text.c_str() : status_line_from_stats(text).c_str());
        std::fflush(stdout);
    }
    corvane_stop();
    return 0;
}
