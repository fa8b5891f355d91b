// The direct burst with the real curl against a real local origin: no network beyond loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "client/corvane.h"
#include "support/origin_server.h"
#include "support/process.h"

namespace corvane::client {
namespace {

// The reply is copied into a std::string before corvane_free_string releases the C buffer, so the
// result never points into freed memory. A null reply becomes empty text. Parsing runs with
// exceptions off, so text that is not JSON gives a discarded value, and the is_object() asserts in
// the tests fail instead of an exception ending them.
nlohmann::json run_bench(const nlohmann::json& options) {
    char* out = corvane_run_bench_options_json(options.dump().c_str());
    std::string text = out ? out : "";
    corvane_free_string(out);
    return nlohmann::json::parse(text, nullptr, false);
}

TEST(BenchLocalOrigin, DirectBurstTimesEveryPage) {
    testing::OriginServer origin;
    nlohmann::json origins = nlohmann::json::array();
    for (const char* path : {"/text/1000", "/bytes/200000", "/text/5"})
        origins.push_back({{"name", path}, {"url", origin.url(path)}});
    nlohmann::json j = run_bench({{"mode", "direct"}, {"max_time", 5}, {"origins", origins}});
    ASSERT_TRUE(j.is_object()) << j;
    EXPECT_EQ(j["mode"], "direct");
    EXPECT_EQ(j["failures"], 0) << j;
    ASSERT_TRUE(j["burst_secs"].is_number()) << j;
    ASSERT_EQ(j["origins"].size(), 3u) << j;
    // Results are matched by index, so they must come back in request order, whichever page
    // finishes first.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(j["origins"][i]["name"], origins[i]["name"]);
        EXPECT_EQ(j["origins"][i]["url"], origins[i]["url"]);
        ASSERT_TRUE(j["origins"][i]["secs"].is_number()) << j;
        EXPECT_GE(j["origins"][i]["secs"].get<double>(), 0.0);
    }
}

TEST(BenchLocalOrigin, OriginNotListeningIsNullAndOneFailure) {
    testing::OriginServer origin;
    std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_tcp_port()) + "/";
    // The nesting decides the JSON type: an inner list of string-keyed pairs becomes an object,
    // while the outer list, whose items are objects, becomes an array of two. The dead origin must
    // not spoil the live one's time.
    nlohmann::json origins = {{{"name", "live"}, {"url", origin.url("/text/100")}}, {{"name", "dead"}, {"url", dead}}};
    // The proxy address is passed but unused: a direct burst never asks it.
    nlohmann::json j = run_bench({{"mode", "direct"}, {"socks", "127.0.0.1:9"}, {"max_time", 5}, {"origins", origins}});
    ASSERT_TRUE(j.is_object()) << j;
    EXPECT_EQ(j["failures"], 1) << j;
    EXPECT_TRUE(j["origins"][0]["secs"].is_number()) << j;
    EXPECT_TRUE(j["origins"][1]["secs"].is_null()) << j;
}

}  // namespace
}  // namespace corvane::client
