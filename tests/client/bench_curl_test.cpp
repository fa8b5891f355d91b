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
#include "client/corvane.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, placed first on PATH, where install() puts a shell script
// named curl. The code under test then starts that script in place of the real tool, and calls()
// reads back what it was given. PATH is changed for the whole process, so TearDown has to restore
// it.
class FakeCurl : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-fake-curl-XXXXXX";
        // mkdtemp replaces the X's in tmpl itself, which is why it is a writable array and not a
        // string constant.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ / "calls.log";
        const char* path = std::getenv("PATH");
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        saved_path_ = path ? path : "";
        setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        std::error_code ec;
        // The error_code overload does not throw when the directory cannot be removed.
        fs::remove_all(dir_, ec);
    }

    // Installs `body` as the fake curl; $LOG names the call log.
    void install(const std::string& body) {
        fs::path script = dir_ / "curl";
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before anything runs it.
        std::ofstream(script) << "#!/bin/sh\nLOG='" << log_.string() << "'\n" << body << "\n";
        chmod(script.c_str(), 0755);
    }

    // One line per call: the arguments joined by '|'.
    std::vector<std::string> calls() const {
        std::ifstream in(log_);
        std::vector<std::string> out;
        // If no call was logged the file does not exist, the loop does not run and the result is
        // empty.
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    fs::path dir_, log_;
    std::string saved_path_;
};

// Logs its arguments in one write, so parallel calls do not interleave.
const char* kLogArgs = R"(line=""; for a in "$@"; do line="$line|$a"; done; printf '%s\n' "${line#|}" >> "$LOG")";

// Only a zero exit status together with a single plain number counts as a time. A number printed
// by a curl that then failed or was killed is dropped.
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
    // strtod would read "0x10" as 16.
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

    // Both bursts use the same log. The first has finished by the time run_burst returns, so its
    // two lines come before those of the second.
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
    // The fetches of one burst run in parallel and may log in either order, so each pair is
    // compared as a multiset.
    std::multiset<std::string> first(got.begin(), got.begin() + 2), second(got.begin() + 2, got.end());
    // With --socks5-hostname the proxy resolves the host name, not curl.
    EXPECT_EQ(first, (std::multiset<std::string>{common + "--socks5-hostname|127.0.0.1:1080|https://a.test/p?q=1",
                                                 common + "--socks5-hostname|127.0.0.1:1080|https://b.test/"}));
    // "--noproxy *" keeps a proxy set in the environment from being used for the direct burst.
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
        // 0.0625 is a power of two, so it survives the trip through text exactly and can be
        // compared with ==.
        EXPECT_EQ(r.origins[i].raw_secs, 0.0625);
        EXPECT_FALSE(r.origins[i].corvane_secs);
        EXPECT_FALSE(r.origins[i].speedup);
    }
    // No proxied fetch succeeded, yet the ratio must not come out as infinity or NaN.
    EXPECT_TRUE(std::isfinite(r.burst_speedup));

    // The proxied burst runs first.
    std::vector<std::string> got = calls();
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(got[i].find("--socks5-hostname") != std::string::npos, i < 3) << got[i];
}

TEST_F(FakeCurl, BurstOptionsReachCurlInPlace) {
    install(std::string(kLogArgs) + "\nprintf '0.5'");
    BurstOptions opts;
    opts.origins = {{"A", "https://a.test/"}};
    opts.max_time_secs = 2.5;
    // The extra arguments belong between the proxy choice and the URL, as tail below spells out.
    opts.extra_args = {"--cacert", "/p/ca.pem", "--resolve", "a.test:443:10.0.0.1"};
    run_burst(std::nullopt, opts);
    run_burst(std::string("127.0.0.1:1080"), opts);
    std::vector<std::string> got = calls();
    ASSERT_EQ(got.size(), 2u);
    const std::string head = "-sS|-L|--max-time|2.5|-o|/dev/null|-w|%{time_total}|";
    const std::string tail = "|--cacert|/p/ca.pem|--resolve|a.test:443:10.0.0.1|https://a.test/";
    // One origin means one call per burst, so the log order is fixed and the lines can be compared
    // directly.
    EXPECT_EQ(got[0], head + "--noproxy|*" + tail);
    EXPECT_EQ(got[1], head + "--socks5-hostname|127.0.0.1:1080" + tail);
}

// Only a proxy address in the options: the very same curl runs as the old entry point.
TEST_F(FakeCurl, OptionsWithOnlyAProxyRunTheBuiltInBenchmark) {
    install(std::string(kLogArgs) + "\nprintf '0.5'");
    char* old_json = corvane_run_bench_json("127.0.0.1:1080");
    std::vector<std::string> old_calls = calls();
    // Clears the log so that new_calls holds the second run alone.
    std::filesystem::remove(log_);
    char* new_json = corvane_run_bench_options_json(R"({"socks":"127.0.0.1:1080"})");
    std::vector<std::string> new_calls = calls();
    ASSERT_NE(old_json, nullptr);
    ASSERT_NE(new_json, nullptr);
    // Wall times differ from run to run; everything from the origins on does not.
    std::string a = old_json, b = new_json;
    // The strings come from the library and go back to it through corvane_free_string, once they
    // are copied.
    corvane_free_string(old_json);
    corvane_free_string(new_json);
    ASSERT_NE(a.find(",\"origins\":[{\"name\":\"GitHub Repo\""), std::string::npos) << a;
    // Compares from the origins key to the end, which leaves out the burst times that stand before
    // it.
    EXPECT_EQ(a.substr(a.find(",\"origins\":")), b.substr(b.find(",\"origins\":"))) << b;
    EXPECT_TRUE(b.starts_with("{\"raw_burst_secs\":")) << b;
    // Six built-in origins, each fetched once through the proxy and once directly.
    ASSERT_EQ(old_calls.size(), 12u);
    EXPECT_EQ(std::multiset<std::string>(old_calls.begin(), old_calls.end()),
              std::multiset<std::string>(new_calls.begin(), new_calls.end()));
}

TEST_F(FakeCurl, SingleBurstDocument) {
    // The fake curl fails when any argument contains b.test, so exactly one of the two origins has
    // no time.
    install("case \"$*\" in *b.test*) exit 7;; esac; printf '0.25'");
    char* out = corvane_run_bench_options_json(
        R"({"mode":"direct","origins":[{"name":"A","url":"https://a.test/"},{"url":"https://b.test/"}]})");
    ASSERT_NE(out, nullptr);
    std::string json = out;
    corvane_free_string(out);
    // An origin without a name is reported under its URL, and a failed fetch has null for its
    // time.
    const std::string origins = R"(,"failures":1,"origins":[{"name":"A","url":"https://a.test/","secs":0.25},)"
                                R"({"name":"https://b.test/","url":"https://b.test/","secs":null}]})";
    // The value of burst_secs differs from run to run, so only the text before and after it is
    // checked.
    EXPECT_TRUE(json.starts_with(R"({"mode":"direct","burst_secs":)")) << json;
    EXPECT_TRUE(json.ends_with(origins)) << json;
}

// A bad option refuses the whole request. The cases are a null pointer, broken JSON, an unknown
// key, and a cacert value that curl could take for an option of its own.
TEST_F(FakeCurl, RefusedOptionsRunNothing) {
    install(std::string(kLogArgs) + "\nprintf '0.5'");
    struct Case {
        const char* json;
        const char* want;
    } cases[] = {
        {nullptr, R"({"error":"no options given"})"},
        {"{", R"({"error":"options must be a JSON object"})"},
        {R"({"mode":"direct","retry":3})", R"({"error":"unknown option \"retry\""})"},
        {R"({"mode":"direct","cacert":"--config"})", R"({"error":"\"cacert\" must not start with '-'"})"},
    };
    for (const Case& c : cases) {
        char* out = corvane_run_bench_options_json(c.json);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.want);
        corvane_free_string(out);
    }
    // The fake curl logs each call, so an empty log shows that the refusal came before any process
    // was started.
    EXPECT_TRUE(calls().empty());
}

TEST(BurstMaxTime, WholeSecondsWithoutFraction) {
    struct Case {
        double secs;
        const char* want;
    } cases[] = {{12, "12"}, {600, "600"}, {1, "1"}, {2.5, "2.5"}, {0.1, "0.1"}, {0.001, "0.001"}, {59.75, "59.75"}};
    // Whole numbers carry no decimal point and fractions no trailing zeros: 12 gives "12" and 2.5
    // gives "2.5".
    for (const Case& c : cases) EXPECT_EQ(format_max_time(c.secs), c.want) << c.secs;
}

TEST(BenchOrigins, DefaultTable) {
    const auto& o = default_bench_origins();
    ASSERT_EQ(o.size(), 6u);
    const char* names[] = {"GitHub Repo", "GitHub API", "Hacker News", "MDN Docs", "Cloudflare", "PyPI JSON"};
    // The first suffix is empty and matches any URL, so for that entry only the name and the https
    // scheme are checked.
    const char* suffixes[] = {"", "/zen", "/", "/en-US/", "/cdn-cgi/trace", "/pypi/pip/json"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(o[i].name, names[i]);
        EXPECT_TRUE(o[i].url.starts_with("https://")) << o[i].url;
        EXPECT_TRUE(o[i].url.ends_with(suffixes[i])) << o[i].url;
    }
}

}  // namespace
}  // namespace corvane::client
