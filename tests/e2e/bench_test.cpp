// The burst benchmark against a real local origin: the CLI's direct burst, and a proxied one
// through the engine and a real relay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/corvane.h"
#include "support/engine_fixture.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// One dead origin out of three must not fail the run: the exit code stays 0, and the loss shows as
// one failure and a null time.
TEST(CliBench, DirectBurstFromAnOriginsFile) {
    std::string dir = make_temp_dir();
    OriginServer origin;
    // Nothing listens on a port that was just found free, so a fetch from it fails.
    std::string dead = "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/";
    // The file mixes a comment, a URL with a name, a blank line and a URL alone, which then serves
    // as its own name.
    write_file(dir + "/origins", "# local pages\n" + origin.url("/text/1000") + "  Small text\n\n" +
                                     origin.url("/bytes/300000") + "\n" + dead + " Nobody home\n");
    RunResult r = run_capture({bin_dir() + "/corvane", "bench", "--json", "--mode", "direct", "--origins", dir + "/origins",
                               "--max-time", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // With exceptions off, bad JSON comes back as a discarded value, which the is_object check
    // below turns into a failure that shows the output.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["mode"], "direct");
    EXPECT_EQ(j["failures"], 1) << r.out;
    // Asserted before any indexing, because operator[] on a non-const array fills missing elements
    // with null, and null is just what the dead origin's time is expected to be.
    ASSERT_EQ(j["origins"].size(), 3u) << r.out;
    EXPECT_EQ(j["origins"][0]["name"], "Small text");
    EXPECT_EQ(j["origins"][1]["name"], origin.url("/bytes/300000"));
    EXPECT_TRUE(j["origins"][0]["secs"].is_number()) << r.out;
    EXPECT_TRUE(j["origins"][1]["secs"].is_number()) << r.out;
    EXPECT_TRUE(j["origins"][2]["secs"].is_null()) << r.out;
}

// The default output is a table; a run in which nothing could be fetched is a failure.
TEST(CliBench, TableByDefaultAndFailureWhenEveryFetchFailed) {
    std::string dir = make_temp_dir();
    OriginServer origin;
    std::string dead = "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/";
    write_file(dir + "/some", origin.url("/text/100") + " Live page\n" + dead + " Nobody home\n");
    // The x joins the path of the dead URL, so the second entry is a different page, named "Nor
    // here".
    write_file(dir + "/none", dead + " Nobody home\n" + dead + "x Nor here\n");

    RunResult some = run_capture({bin_dir() + "/corvane", "bench", "--mode", "direct", "--origins", dir + "/some",
                                  "--max-time", "5"});
    EXPECT_EQ(some.exit_code, 0) << some.out;
    // The name column is as wide as the longest name plus two spaces: "Nobody home" has 11
    // characters, so the times start after 13. A time that begins with "0." also means the fetch
    // must take less than a second.
    EXPECT_TRUE(some.out.starts_with("page         direct\nLive page    0.")) << some.out;
    EXPECT_NE(some.out.find("Nobody home  failed\n"), std::string::npos) << some.out;
    EXPECT_NE(some.out.find("failures: 1 of 2\n"), std::string::npos) << some.out;

    struct Case {
        std::vector<std::string> extra;
        std::string says;
    };
    std::string dead_proxy = "127.0.0.1:" + std::to_string(free_tcp_port());
    int run = 0;
    // Without --mode both ways are measured, so the third case expects a tally for each instead of
    // a single one.
    for (const Case& c : {Case{{"--mode", "direct"}, "failures: 2 of 2"},
                          Case{{"--mode", "proxied", "--socks", dead_proxy}, "failures: 2 of 2"},
                          Case{{"--socks", dead_proxy}, "failures: direct 2 of 2, proxied 2 of 2"},
                          Case{{"--mode", "direct", "--json"}, "\"failures\":2"}}) {
        std::vector<std::string> argv = {bin_dir() + "/corvane", "bench", "--origins", dir + "/none", "--max-time", "5"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        ChildProcess p(argv, dir + "/out" + std::to_string(run++));
        EXPECT_EQ(p.wait(20s), 1) << p.log();
        EXPECT_NE(p.log().find(c.says), std::string::npos) << p.log();
        EXPECT_NE(p.log().find("corvane bench: every fetch failed"), std::string::npos) << p.log();
    }
}

TEST(CliBench, BadOriginsFileNamesTheLine) {
    std::string dir = make_temp_dir();
    write_file(dir + "/origins", "http://127.0.0.1:1/\nfile:///etc/passwd\n");
    ChildProcess p({bin_dir() + "/corvane", "bench", "--mode", "direct", "--origins", dir + "/origins"}, dir + "/out");
    EXPECT_EQ(p.wait(5s), 2);
    EXPECT_NE(p.log().find("line 2: URL must start with http:// or https://"), std::string::npos) << p.log();
}

TEST_F(TunnelFixture, ProxiedBurstThroughTheEngine) {
    start_engine(2);
    ASSERT_TRUE(wait_warm(2)) << log_->all();
    nlohmann::json options = {
        {"mode", "proxied"}, {"socks", socks_addr()}, {"max_time", 20}, {"origins", nlohmann::json::array()}};
    for (const char* path : {"/text/2000", "/bytes/100000", "/bytes/1000000"})
        options["origins"].push_back({{"name", path}, {"url", origin_->url(path)}});
    // The result is released with corvane_free_string, so it has to be copied into text before
    // that. A null result becomes an empty text, which then fails the is_object check.
    char* out = corvane_run_bench_options_json(options.dump().c_str());
    std::string text = out ? out : "";
    corvane_free_string(out);
    auto j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << text;
    EXPECT_EQ(j["mode"], "proxied");
    EXPECT_EQ(j["failures"], 0) << text << "\n" << log_->all();
    for (const auto& o : j["origins"]) EXPECT_TRUE(o["secs"].is_number()) << text;
}

}  // namespace
}  // namespace corvane::testing
