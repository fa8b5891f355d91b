/*
 * Checks how run settings are read from JSON, overlaid with command-line flags and then validated.
 * The steps are separate: parsing gives optional fields, merging lets a set flag win over the
 * file, and the range check runs on the outcome.
 */
#include "run_config.h"

#include <gtest/gtest.h>

namespace {

TEST(RunConfig, FileKeysThenFlagsOverThem) {
    auto file = parse_run_settings_json(R"({"server":"a.test:1","token":"t","carriers":8,"socks_port":1081,)"
                                        R"("http_port":0,"dns_listen":"127.0.0.1:5353","block_trackers":true})");
    ASSERT_TRUE(file.ok()) << file.error().message;
    RunSettings flags;
    flags.carriers = 2;
    flags.server = "b.test:2";
    // Only carriers and server are set in the flags, so the other fields must come through from
    // the file unchanged.
    RunSettings s = merge_settings(*file, flags);
    EXPECT_EQ(*s.server, "b.test:2");
    EXPECT_EQ(*s.carriers, 2u);
    EXPECT_EQ(*s.token, "t");
    EXPECT_EQ(*s.socks_port, 1081u);
    // Zero is a value that was given, not a missing one, so it has to survive the merge.
    EXPECT_EQ(*s.http_port, 0u);
    EXPECT_EQ(*s.dns_listen, "127.0.0.1:5353");
    EXPECT_TRUE(*s.block_trackers);
    EXPECT_TRUE(check_run_settings(s).ok());
    EXPECT_FALSE(merge_settings(RunSettings{}, RunSettings{}).server);
}

TEST(RunConfig, RangesAreChecked) {
    struct Case {
        const char* json;
        const char* says;  // empty: accepted
    };
    // The bounds are tried from both sides: 1 and 32 carriers pass, 0 and 33 do not; port 65535
    // passes, 65536 does not.
    for (const Case& c : {Case{R"({"server":"a:1","carriers":1})", ""}, Case{R"({"server":"a:1","carriers":32})", ""},
                          Case{R"({"server":"a:1","carriers":0})", "from 1 to 32, not 0"},
                          Case{R"({"server":"a:1","carriers":33})", "from 1 to 32, not 33"},
                          Case{R"({"server":"a:1","socks_port":65535,"http_port":0})", ""},
                          Case{R"({"server":"a:1","http_port":65536})", "--http-port must be from 0 to 65535"},
                          Case{R"({"server":"a:1","carriers":1.5})", "must be a whole number"},
                          Case{R"({"server":""})", "--server is required"}, Case{R"({})", "--server is required"}}) {
        auto parsed = parse_run_settings_json(c.json);
        // Takes the parser's message if parsing failed, otherwise that of the range check, so a
        // case does not say which step has to refuse it.
        std::string error = !parsed ? parsed.error().message
                                    : (check_run_settings(*parsed) ? "" : check_run_settings(*parsed).error().message);
        if (std::string(c.says).empty())
            EXPECT_EQ(error, "") << c.json;
        else
            EXPECT_NE(error.find(c.says), std::string::npos) << c.json << ": " << error;
    }
}

}  // namespace
