/*
 * Carries out `corvane run`: gathers settings, starts the engine, shows its state and shuts it
 * down. Settings from the file and the flags are merged and checked first, then the token, server
 * names and local ports, so a bad setting ends the command before the engine starts. While the
 * engine runs, its log lines reach Console from the LogPipe reader thread and status lines from
 * the main thread. serve() leaves when a signal sets g_stop or EngineWatch has a verdict.
 */
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_args.h"
#include "commands.h"
#include "client/corvane.h"
#include "console.h"
#include "engine_watch.h"
#include "file_text.h"
#include "log_pipe.h"
#include "port_check.h"
#include "run_config.h"
#include "server_lookup.h"
#include "status_line.h"

namespace {

// Two steps are needed: STR lets the macro argument expand before STR_ quotes it.
// STR_(CORVANE_MIN_CARRIERS) alone would put the name, not the number, in the help text.
#define STR_(x) #x
#define STR(x) STR_(x)
constexpr const char* kRunUsage =
    "usage: corvane run --server ADDR[,ADDR...] [options]\n"
    "       corvane run -c FILE [options]\n"
    "\n"
    "Starts the tunnel engine with loopback proxies and shows a status line: rewritten in place\n"
    "on a terminal, one line per change otherwise. Log lines go to standard error.\n"
    "The access token is read from --token-file, the CORVANE_TOKEN environment variable or the\n"
    "settings file, in that order (never from the command line, where other users could see it).\n"
    "\n"
    "  -c, --config FILE        settings as JSON: \"server\", \"token\", \"carriers\", \"socks_port\",\n"
    "                           \"http_port\", \"dns_listen\", \"block_trackers\"; flags override it\n"
    "  --server ADDR[,ADDR...]  relay address(es), HOST:PORT ([IPV6]:PORT)\n"
    "  --token-file PATH        file whose first line is the access token\n"
    "  --carriers N             carrier connections of the striped tier (" STR(CORVANE_MIN_CARRIERS) "-"
    STR(CORVANE_MAX_CARRIERS) ", default " STR(CORVANE_DEFAULT_CARRIERS) ")\n"
    "  --socks-port P           SOCKS5 port on 127.0.0.1 (default " STR(CORVANE_DEFAULT_SOCKS_PORT) ", 0 = none)\n"
    "  --http-port P            HTTP proxy port on 127.0.0.1 (default " STR(CORVANE_DEFAULT_HTTP_PORT) ", 0 = none)\n"
    "  --dns-listen ADDR        serve fake-address DNS on ADDR (QUIC tier only), e.g. 127.0.0.1:5353\n"
    "  --block-trackers         refuse ad, tracking and OS-update hosts\n"
    "  --json                   print the raw statistics JSON once a second instead of the status line\n"
    "  --help                   show this help\n"
    "\n"
    "Stop with Ctrl-C. Exit status: 0 stopped, 1 the engine did not start, 2 usage error,\n"
    "3 the relay did not accept the access token.\n";

constexpr int kExitStartFailed = 1;
constexpr int kExitUsage = 2;
constexpr auto kStatusInterval = std::chrono::seconds(1);

// The handler only stores to this flag, because very little else may be done inside a signal
// handler; serve() polls it.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

// Returns the exit status so that a caller can report and leave in one statement. It writes to
// standard error directly, so it is used only before LogPipe takes that descriptor over.
int usage_error(const std::string& msg) {
    std::fprintf(stderr, "corvane run: %s\n\n%s", msg.c_str(), kRunUsage);
    return kExitUsage;
}

// "  abc\r\n" becomes "abc". Text made only of blanks is emptied by the first loop, and substr(0)
// of an empty string is valid.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// Settings given as flags; numbers are range-checked later with those of the file.
corvane::Result<RunSettings> settings_from_flags(ParsedArgs& p) {
    // A field is set only if its flag was given, which lets merge_settings() tell a missing flag
    // from a value such as 0.
    RunSettings s;
    if (p.values.count("--server")) s.server = p.values["--server"];
    if (p.values.count("--dns-listen")) s.dns_listen = p.values["--dns-listen"];
    if (p.switches.count("--block-trackers")) s.block_trackers = true;
    const std::pair<const char*, std::optional<uint64_t>*> numbers[] = {
        {"--carriers", &s.carriers}, {"--socks-port", &s.socks_port}, {"--http-port", &s.http_port}};
    for (auto [flag, field] : numbers) {
        if (!p.values.count(flag)) continue;
        // The limit is the largest ten-digit number, so parse_number() refuses only malformed or
        // longer text here. "70000" for a port passes and is refused later by
        // check_run_settings().
        auto n = parse_number(p.values[flag], 9999999999ul);
        if (!n) return corvane::make_error(corvane::ErrorCategory::Config,
                                           std::string(flag) + " must be a whole number, not '" + p.values[flag] + "'");
        *field = *n;
    }
    return s;
}

corvane::Result<RunSettings> settings_from_file(const std::string& path) {
    auto text = read_small_file(path, "settings file");
    if (!text) return text.error();
    auto s = parse_run_settings_json(*text);
    // The parser sees only text, so the path is added to its message here.
    if (!s) return corvane::make_error(corvane::ErrorCategory::Config, "settings file " + path + ": " + s.error().message);
    struct stat st {};
    // Mode 0644 has group and other bits set and brings the warning; 0600 has none. The run goes
    // on either way, and a failed stat() just skips the warning.
    if (s->token && ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
        std::fprintf(stderr, "corvane run: warning: %s holds the access token and other users may read it "
                             "(chmod 600 it)\n", path.c_str());
    return s;
}

// --token-file, then CORVANE_TOKEN, then the settings file's "token".
corvane::Result<std::string> pick_token(ParsedArgs& p, const RunSettings& s) {
    auto bad = [](std::string m) { return corvane::make_error(corvane::ErrorCategory::Config, std::move(m)); };
    // A token file that was named decides alone: if it is unreadable or empty the run fails and
    // does not fall back to the other sources. An empty CORVANE_TOKEN, by contrast, is passed
    // over.
    if (p.values.count("--token-file")) {
        const std::string& path = p.values["--token-file"];
        auto text = read_small_file(path, "token file");
        if (!text) return text.error();
        // Without a newline find() returns npos and substr() takes the whole text. A blank first
        // line counts as empty even if a later line has text.
        std::string token = trim(text->substr(0, text->find('\n')));
        if (token.empty()) return bad("token file " + path + " is empty");
        return token;
    }
    if (const char* env = std::getenv("CORVANE_TOKEN"); env && *env) return std::string(env);
    if (s.token && !s.token->empty()) return *s.token;
    return bad("no access token: set CORVANE_TOKEN, pass --token-file or put \"token\" in the settings file");
}

corvane::Result<corvane::Unit> check_ports_free(const RunSettings& s) {
    // An unset port stands for the default that start_json() also sends, so the port tested is the
    // one the engine is given.
    for (auto [port, what] : {std::pair{s.socks_port.value_or(CORVANE_DEFAULT_SOCKS_PORT), "SOCKS5"},
                              std::pair{s.http_port.value_or(CORVANE_DEFAULT_HTTP_PORT), "HTTP proxy"}}) {
        // 0 means no such proxy, so there is nothing to test.
        if (port == 0) continue;
        // The cast loses nothing because check_run_settings() has already limited ports to 65535.
        if (auto r = check_port_free(uint16_t(port), what); !r) return r.error();
    }
    return corvane::Unit{};
}

std::string start_json(const RunSettings& s, const std::string& token) {
    // Reading *s.server needs a value, so check_run_settings() must have passed before this is
    // called.
    nlohmann::json config = {{"server", *s.server},
                             {"token", token},
                             {"carriers", s.carriers.value_or(CORVANE_DEFAULT_CARRIERS)},
                             {"socks_port", s.socks_port.value_or(CORVANE_DEFAULT_SOCKS_PORT)},
                             {"http_port", s.http_port.value_or(CORVANE_DEFAULT_HTTP_PORT)},
                             {"dns_listen", s.dns_listen.value_or("")},
                             {"block_trackers", s.block_trackers.value_or(false)}};
    // Strings that are not valid UTF-8 get a replacement character; with the default handler
    // dump() would throw.
    return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Polls the statistics once a second until a signal or an engine event ends the run.
int serve(Console& console, const EngineWatch& watch, bool json) {
    std::optional<StatsSnapshot> prev;
    auto prev_at = std::chrono::steady_clock::now();
    while (!g_stop.load() && !watch.ended()) {
        auto wake = std::chrono::steady_clock::now() + kStatusInterval;
        // Sleeping in 50 ms steps lets a signal or a verdict end the wait soon, not after up to a
        // full second.
        while (!g_stop.load() && !watch.ended() && std::chrono::steady_clock::now() < wake)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (g_stop.load() || watch.ended()) break;
        char* stats = corvane_stats_json();
        // The text is copied before the engine's string is given back. A null result becomes "{}",
        // so --json still prints a valid document.
        std::string text = stats ? stats : "{}";
        corvane_free_string(stats);
        if (json) {
            console.json(text);
            continue;
        }
        // The real time between readings is passed on, since a round takes somewhat longer than
        // the nominal second. On the first round prev is empty.
        auto now_at = std::chrono::steady_clock::now();
        auto now = parse_stats(text);
        console.status(make_status(now, prev, std::chrono::duration<double>(now_at - prev_at).count()));
        prev = now;
        prev_at = now_at;
    }
    // A verdict wins even if a signal came too, so the exit status is then the verdict's.
    // verdict() is read only after ended() was true.
    if (!watch.ended()) return 0;
    console.log("corvane run: " + watch.verdict().message);
    return watch.verdict().exit_code;
}

}  // namespace

int run_command(const std::vector<std::string>& args) {
    ParsedArgs p = parse_flags(args,
                               {"--server", "--token-file", "--carriers", "--socks-port", "--http-port", "--dns-listen",
                                "--config", "-c"},
                               {"--json", "--block-trackers", "--help", "-h"});
    if (!p.error.empty()) return usage_error(p.error);
    // Help is answered before any setting is checked, so it works without --server; a malformed
    // command line is still reported first.
    if (p.switches.count("--help") || p.switches.count("-h")) {
        std::fputs(kRunUsage, stdout);
        return 0;
    }
    if (p.values.count("-c") && p.values.count("--config")) return usage_error("give -c or --config, not both");
    // The two spellings are stored under separate keys, hence the test above and the choice here.
    // An empty path counts as no settings file.
    std::string config_path = p.values.count("-c") ? p.values["-c"] : p.values.count("--config") ? p.values["--config"] : "";

    RunSettings file_settings;
    if (!config_path.empty()) {
        auto loaded = settings_from_file(config_path);
        if (!loaded) return usage_error(loaded.error().message);
        file_settings = *loaded;
    }
    auto flag_settings = settings_from_flags(p);
    if (!flag_settings) return usage_error(flag_settings.error().message);
    // The flags go second because the second argument wins wherever it has a value.
    RunSettings settings = merge_settings(file_settings, *flag_settings);
    // This must come before the steps below: it makes sure that settings.server holds a value and
    // that the ports are in range.
    if (auto ok = check_run_settings(settings); !ok) return usage_error(ok.error().message);
    auto token = pick_token(p, settings);
    if (!token) return usage_error(token.error().message);
    if (auto exists = check_server_names_exist(*settings.server); !exists) return usage_error(exists.error().message);
    if (auto free = check_ports_free(settings); !free) return usage_error(free.error().message);
    bool json = p.switches.count("--json") > 0;

    struct sigaction sa {};
    // Set after the checks, so Ctrl-C during a slow one keeps its earlier effect, and before the
    // engine starts, so a signal during startup is remembered and serve() returns at once.
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The engine's lines pass through here to be timestamped; its events say how the run goes.
    EngineWatch watch;
    LogPipe log_pipe;
    auto routed = log_pipe.route();
    // The console writes to the saved descriptor. Writing to descriptor 2 would send its lines
    // back into the pipe and through the handler again. If routing failed, this is plain
    // descriptor 2.
    Console console(log_pipe.original_stderr());
    if (routed)
        log_pipe.read_lines([&](std::string_view line) { console.log(line); });
    else
        console.log("corvane run: " + routed.error().message + "; engine lines are not timestamped");

    // serve() returns 0 or a verdict's exit code, which leaves -1 free to mark a failed start.
    int rc = corvane_start_json(start_json(settings, *token).c_str()) == 0 ? serve(console, watch, json) : -1;
    if (rc < 0) {
        console.log("corvane run: engine did not start");
        rc = kExitStartFailed;
    }
    // The pipe is still being read here, so lines logged while the engine stops also get
    // timestamps. This runs after a failed start as well.
    corvane_stop();
    console.finish();
    // The reader must be joined before returning: console is declared after log_pipe and so
    // destroyed first, while the reader's handler still refers to it.
    log_pipe.stop();
    return rc;
}
