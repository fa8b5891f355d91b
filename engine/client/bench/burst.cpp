/*
 * Times a set of pages fetched at the same moment, each by its own curl process. One thread per
 * origin spawns curl, reads the total time it prints through a pipe and stores it in that origin's
 * slot; the burst ends when all threads are joined. A fetch that fails leaves an empty slot, which
 * the report builders count as a failure. The live benchmark runs the proxied and the direct burst
 * one after the other, so they do not compete for the network.
 */
#include "client/bench/burst.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/utf8.h"

extern char** environ;

namespace corvane::client {

const std::vector<BenchOrigin>& default_bench_origins() {
    static const std::vector<BenchOrigin> origins = {
        {"GitHub Repo", "https://github.com/python/cpython"},
        {"GitHub API", "https://api.github.com/zen"},
        {"Hacker News", "https://news.ycombinator.com/"},
        {"MDN Docs", "https://developer.mozilla.org/en-US/"},
        {"Cloudflare", "https://www.cloudflare.com/cdn-cgi/trace"},
        {"PyPI JSON", "https://pypi.org/pypi/pip/json"},
    };
    return origins;
}

std::optional<double> fetch_time_with_curl(const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec matters because threads spawn curls side by side: a write end inherited by
    // another curl would hold off end of file here until that one exits.
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on stdout loses the close-on-exec flag, so curl keeps that one end.
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("curl"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Must come before the read loop: while this process holds the write end, read never reports
    // end of file.
    close(out[1]);
    std::string captured;
    if (rc == 0) {
        char buf[256];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) captured.append(buf, size_t(n));
    }
    close(out[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // curl exits non-zero on a timeout or connection error, and then a time it printed is
    // discarded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::string text = trim_unicode(utf8_lossy(captured));
    if (text.empty()) return std::nullopt;
    // Plain decimal only, whatever the locale; curl never prints anything else for a time.
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    // Requires the number to fill the whole text, so "0.5s" counts as no time.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string format_max_time(double secs) {
    char buf[400];  // room for any double in fixed notation
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

BurstResult run_burst(const std::optional<std::string>& socks_proxy, const BurstOptions& options) {
    const std::vector<BenchOrigin>& origins = options.origins;
    const std::string max_time = format_max_time(options.max_time_secs);
    auto start = std::chrono::steady_clock::now();
    BurstResult result;
    // Sized before the threads start: each writes only its own slot, so no lock is needed as long
    // as the vector does not grow.
    result.times.resize(origins.size());
    std::vector<std::thread> threads;
    threads.reserve(origins.size());
    for (size_t i = 0; i < origins.size(); ++i) {
        // The body goes to /dev/null, so the pipe carries only the time from -w.
        std::vector<std::string> args = {"-sS", "-L", "--max-time", max_time, "-o", "/dev/null", "-w", "%{time_total}"};
        if (socks_proxy) {
            args.push_back("--socks5-hostname");
            args.push_back(*socks_proxy);
        } else {
            args.push_back("--noproxy");
            // No shell is involved, so the asterisk reaches curl as it is and matches every host.
            args.push_back("*");
        }
        args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
        args.push_back(origins[i].url);
        threads.emplace_back([&result, i, args = std::move(args)] { result.times[i] = fetch_time_with_curl(args); });
    }
    for (std::thread& t : threads) t.join();
    result.wall_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

BurstResult run_burst(const std::optional<std::string>& socks_proxy, const std::vector<BenchOrigin>& origins) {
    BurstOptions options;
    options.origins = origins;
    return run_burst(socks_proxy, options);
}

BurstReport make_burst_report(const std::string& mode, const std::vector<BenchOrigin>& origins,
                              const BurstResult& burst) {
    BurstReport r;
    r.mode = mode;
    r.burst_secs = burst.wall_secs;
    for (size_t i = 0; i < origins.size(); ++i) {
        std::optional<double> secs = i < burst.times.size() ? burst.times[i] : std::nullopt;
        if (!secs) ++r.failures;
        r.origins.push_back({origins[i].name, origins[i].url, secs});
    }
    return r;
}

BenchReport make_bench_report(const std::vector<BenchOrigin>& origins, const BurstResult& proxied,
                              const BurstResult& direct) {
    BenchReport r;
    for (size_t i = 0; i < origins.size(); ++i) {
        // Indexes both bursts directly, so each must hold a slot for every origin, as results of
        // run_burst on the same list do.
        OriginResult o{origins[i].name, origins[i].url, direct.times[i], proxied.times[i], std::nullopt};
        // Direct over proxied, so above 1 means the proxy was faster: 1.5 s against 0.6 s gives
        // 2.5.
        if (o.raw_secs && o.corvane_secs && *o.corvane_secs > 0) o.speedup = round_to(*o.raw_secs / *o.corvane_secs, 1);
        if (!o.raw_secs) ++r.raw_failures;
        if (!o.corvane_secs) ++r.corvane_failures;
        r.origins.push_back(std::move(o));
    }
    r.raw_burst_secs = round_to(direct.wall_secs, 2);
    r.corvane_burst_secs = round_to(proxied.wall_secs, 2);
    // Divides the unrounded times, so the two roundings above do not skew the ratio.
    r.burst_speedup = proxied.wall_secs > 0 ? round_to(direct.wall_secs / proxied.wall_secs, 1) : 1.0;
    return r;
}

BenchReport run_live_benchmark(const std::string& socks_proxy, const BurstOptions& options) {
    BurstResult proxied = run_burst(socks_proxy, options);
    BurstResult direct = run_burst(std::nullopt, options);
    return make_bench_report(options.origins, proxied, direct);
}

BenchReport run_live_benchmark(const std::string& socks_proxy, const std::vector<BenchOrigin>& origins) {
    BurstOptions options;
    options.origins = origins;
    return run_live_benchmark(socks_proxy, options);
}

}  // namespace corvane::client
