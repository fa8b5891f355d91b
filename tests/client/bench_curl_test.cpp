// The benchmark's curl runs, against a fake `curl` placed first on PATH: no network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/bench/burst.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;

class FakeCurl : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-fake-curl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ / "calls.log";
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Installs `body` as the fake curl; $LOG names the call log.
    void install(const std::string& body) {
        fs::path script = dir_ / "curl";
        std::ofstream(script) << "#!/bin/sh\nLOG='" << log_.string() << "'\n" << body << "\n";
        chmod(script.c_str(), 0755);
    }

    // One line per call: the arguments joined by '|'.
    std::vector<std::string> calls() const {
        std::ifstream in(log_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    fs::path dir_, log_;
    std::string saved_path_;
};

// Logs its arguments in one write, so parallel calls do not interleave.
const char* kLogArgs = R"(line=""; for a in "$@"; do line="$line|$a"; done; printf '%s\n' "${line#|}" >> "$LOG")";

TEST_F(FakeCurl, OutputParsing) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<double> want;
    } cases[] = {
        {"plain time", "printf '0.123'", 0.123},
        {"surrounding white space", "printf '  0.5\\n'", 0.5},
        {"unicode white space", "printf '\\302\\240 0.25 \\343\\200\\200'", 0.25},
        {"integer", "printf '2'", 2.0},
        {"stderr ignored", "echo 'curl: warning' >&2; printf '1.75'", 1.75},
        {"exit status 7", "printf '0.9'; exit 7", std::nullopt},
        {"exit status 28 (time limit)", "printf '12.000'; exit 28", std::nullopt},
        {"killed by a signal", "printf '0.9'; kill -9 $$", std::nullopt},
        {"garbage", "printf 'garbage'", std::nullopt},
        {"empty output", "true", std::nullopt},
        {"only white space", "printf ' \\n\\t'", std::nullopt},
        {"trailing unit", "printf '1.5s'", std::nullopt},
        {"two numbers", "printf '1.5 2.5'", std::nullopt},
        {"comma decimal", "printf '0,5'", std::nullopt},
    };
    for (const Case& c : cases) {
        install(c.body);
        EXPECT_EQ(fetch_time_with_curl({"https://x.test/"}), c.want) << c.name;
    }
}

// The tool's output is a decimal number; anything strtod also happens to accept is not.
TEST_F(FakeCurl, NonDecimalOutputIsNotATime) {
    for (const char* text : {"nan", "inf", "0x10"}) {
        install(std::string("printf '") + text + "'");
        EXPECT_EQ(fetch_time_with_curl({"https://x.test/"}), std::nullopt) << text;
    }
}

TEST_F(FakeCurl, MissingToolIsNoTime) {
    setenv("PATH", dir_.c_str(), 1);  // empty directory: no curl anywhere
    EXPECT_EQ(fetch_time_with_curl({"https://x.test/"}), std::nullopt);
}

TEST_F(FakeCurl, BurstPassesExactArguments) {
    install(std::string(kLogArgs) + "\nprintf '0.5'");
    const std::vector<BenchOrigin> origins = {{"A", "https://a.test/p?q=1"}, {"B", "https://b.test/"}};

    BurstResult proxied = run_burst(std::string("127.0.0.1:1080"), origins);
    ASSERT_EQ(proxied.times.size(), 2u);
    EXPECT_EQ(proxied.times[0], 0.5);
    EXPECT_EQ(proxied.times[1], 0.5);
    EXPECT_GT(proxied.wall_secs, 0.0);

    BurstResult direct = run_burst(std::nullopt, origins);
    EXPECT_EQ(direct.times[1], 0.5);

    std::vector<std::string> got = calls();
    ASSERT_EQ(got.size(), 4u);
    const std::string common = "-sS|-L|--max-time|12|-o|/dev/null|-w|%{time_total}|";
    std::multiset<std::string> first(got.begin(), got.begin() + 2), second(got.begin() + 2, got.end());
    EXPECT_EQ(first, (std::multiset<std::string>{common + "--socks5-hostname|127.0.0.1:1080|https://a.test/p?q=1",
                                                 common + "--socks5-hostname|127.0.0.1:1080|https://b.test/"}));
    EXPECT_EQ(second, (std::multiset<std::string>{common + "--noproxy|*|https://a.test/p?q=1",
                                                  common + "--noproxy|*|https://b.test/"}));
}

TEST_F(FakeCurl, LiveBenchmarkWithDeadProxy) {
    // Fetches through the proxy fail, direct ones succeed.
    install(std::string(kLogArgs) + "\n[ \"$9\" = --socks5-hostname ] && exit 7\nprintf '0.0625'");
    const std::vector<BenchOrigin> origins = {{"A", "https://a.test/"}, {"B", "https://b.test/"},
                                              {"C", "https://c.test/"}};
    BenchReport r = run_live_benchmark("127.0.0.1:9", origins);
    EXPECT_EQ(r.corvane_failures, 3u);
    EXPECT_EQ(r.raw_failures, 0u);
    ASSERT_EQ(r.origins.size(), 3u);
    for (size_t i = 0; i < origins.size(); ++i) {
        EXPECT_EQ(r.origins[i].name, origins[i].name);
        EXPECT_EQ(r.origins[i].raw_secs, 0.0625);
        EXPECT_FALSE(r.origins[i].corvane_secs);
        EXPECT_FALSE(r.origins[i].speedup);
    }
    EXPECT_TRUE(std::isfinite(r.burst_speedup));

    // The proxied burst runs first.
    std::vector<std::string> got = calls();
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(got[i].find("--socks5-hostname") != std::string::npos, i < 3) << got[i];
}

TEST(BenchOrigins, DefaultTable) {
    const auto& o = default_bench_origins();
    ASSERT_EQ(o.size(), 6u);
    const char* names[] = {"GitHub Repo", "GitHub API", "Hacker News", "MDN Docs", "Cloudflare", "PyPI JSON"};
    const char* suffixes[] = {"", "/zen", "/", "/en-US/", "/cdn-cgi/trace", "/pypi/pip/json"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(o[i].name, names[i]);
        EXPECT_TRUE(o[i].url.starts_with("https://")) << o[i].url;
        EXPECT_TRUE(o[i].url.ends_with(suffixes[i])) << o[i].url;
    }
}

}  // namespace
}  // namespace corvane::client
