/*
 * Turns the bench subcommand's flags into a JSON options object, hands it to the engine in one
 * call and prints the answer. Flags are checked before the engine runs, so a bad value costs no
 * fetches. The reply is handled as text: it is parsed here just to find an error, then passed to
 * bench_table for layout and to every_fetch_failed for the exit status. Results go to stdout and
 * complaints to stderr, which keeps --json output parseable.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_table.h"
#include "cli_args.h"
#include "commands.h"
#include "file_text.h"
#include "client/corvane.h"

namespace {
constexpr const char* kBenchUsage =
    "usage: corvane bench [--socks ADDR] [--mode both|proxied|direct] [--origins FILE] [--max-time S]\n"
    "                     [--cacert FILE] [--resolve HOST:PORT:ADDR]...\n"
    "\n"
    "Fetches six public pages (or those of --origins) at once with curl, first through the SOCKS5\n"
    "proxy at ADDR, then directly, and prints a table of the times (--json: the result as JSON).\n"
    "--mode proxied or direct runs only that burst. Exits with 1 when every fetch failed.\n"
    "\n"
    "  --socks ADDR              SOCKS5 proxy address (IP:port, default 127.0.0.1:1080)\n"
    "  --mode MODE               both (default), proxied or direct\n"
    "  --origins FILE            pages to fetch, one 'URL [name]' a line; blank and '#' lines skipped\n"
    "  --max-time S              give up on a fetch after S seconds (above 0, at most 600; default 12)\n"
    "  --cacert FILE             CA certificates curl trusts for https pages\n"
    "  --resolve HOST:PORT:ADDR  curl connects to ADDR for HOST:PORT (repeatable)\n"
    "  --json                    print the result as JSON instead of a table\n"
    "  --help                    show this help\n";

constexpr int kExitAllFailed = 1;

// Returns the exit status so that a caller can report and leave in one statement; 2 stays distinct
// from kExitAllFailed.
int usage_error(const std::string& msg) {
    std::fprintf(stderr, "corvane bench: %s\n%s", msg.c_str(), kBenchUsage);
    return 2;
}

}  // namespace

int bench_command(const std::vector<std::string>& args) {
    ParsedArgs p = parse_flags(args, {"--socks", "--mode", "--origins", "--max-time", "--cacert"}, {"--help", "-h", "--json"},
                               {"--resolve"});
    if (!p.error.empty()) return usage_error(p.error);
    // Tested after the parse error, so a malformed command line fails even when it also asks for
    // help.
    if (p.switches.count("--help") || p.switches.count("-h")) {
        std::fputs(kBenchUsage, stdout);
        return 0;
    }
    auto get = [&](const char* k, std::string def) {
        auto it = p.values.find(k);
        return it == p.values.end() ? def : it->second;
    };

    nlohmann::json options = nlohmann::json::object();
    std::string mode = get("--mode", "both");
    if (mode != "both" && mode != "proxied" && mode != "direct")
        return usage_error("unknown mode '" + mode + "' (both, proxied or direct)");
    options["mode"] = mode;
    // A direct run needs no proxy, so the default address is left out there; an address given
    // explicitly is still passed on.
    if (mode != "direct" || p.values.count("--socks")) options["socks"] = get("--socks", "127.0.0.1:1080");

    // Read and checked by the engine; its errors name the file.
    if (p.values.count("--origins")) options["origins_file"] = p.values["--origins"];
    if (p.values.count("--max-time")) {
        // The upper bound goes to parse_decimal, while zero and negatives are turned away by the
        // test below. Without the flag no max_time key is sent.
        auto secs = parse_decimal(p.values["--max-time"], 600);
        if (!secs || *secs <= 0) return usage_error("--max-time wants seconds, a number above 0 and at most 600");
        options["max_time"] = *secs;
    }
    if (p.values.count("--cacert")) {
        std::string path = p.values["--cacert"];
        // Opening the file is only a probe for a clear early message; the engine receives the
        // path, not the contents.
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            std::fclose(f);
        } else {
            return usage_error("cannot read CA file " + path + ": " + std::strerror(errno));
        }
        options["cacert"] = path;
    }
    if (p.lists.count("--resolve")) options["resolve"] = p.lists["--resolve"];

    // Names from the file may hold invalid UTF-8; the engine replaces it the same way.
    std::string request = options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    char* json = corvane_run_bench_options_json(request.c_str());
    // Copied before the engine's buffer is released, since everything below reads out. A null
    // result becomes an empty object because std::string cannot be built from null.
    std::string out = json ? json : "{}";
    corvane_free_string(json);
    // With exceptions turned off, malformed text yields a discarded value, which fails the
    // is_object test instead of throwing.
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    if (parsed.is_object() && parsed.contains("error")) {
        // Only options the engine refuses end up here: a usage error like the others.
        std::string message = parsed["error"].is_string() ? parsed["error"].get<std::string>() : "bad options";
        std::fprintf(stderr, "corvane bench: %s\n", message.c_str());
        return 2;
    }
    std::string table = p.switches.count("--json") ? std::string() : bench_table(out);
    // An empty table means either --json or a reply bench_table does not recognise; both print the
    // engine's text unchanged.
    std::fputs(table.empty() ? (out + "\n").c_str() : table.c_str(), stdout);
    // Checked after printing, so the failed rows are still shown before the nonzero exit.
    if (every_fetch_failed(out)) {
        std::fprintf(stderr, "corvane bench: every fetch failed\n");
        return kExitAllFailed;
    }
    return 0;
}
