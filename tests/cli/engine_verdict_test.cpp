/*
 * Checks that a refused token yields a verdict that ends the run, while other engine events and
 * malformed lines yield none.
 */
#include <gtest/gtest.h>

#include "engine_verdict.h"

namespace {

TEST(EngineVerdict, OnlyARefusedTokenEndsTheRun) {
    auto refused = verdict_for_event(R"({"event":"auth_refused","relay":"127.0.0.1:7443"})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exit_code, kExitRefused);
    EXPECT_NE(refused->message.find("127.0.0.1:7443"), std::string::npos);
    EXPECT_NE(refused->message.find("access token"), std::string::npos);

    // Besides ordinary and unknown events, these cover a non-string event, an array in place of an
    // object, plain text and an empty line.
    const char* go_on[] = {
        R"({"event":"ready","tier":"tcp-striped","relay":"r:1"})",
        R"({"event":"relay_unreachable","relay":"r:1","error":"Connection refused"})",
        R"({"event":"reconnecting","tier":"quic-bbr","reason":"idle"})",
        R"({"event":"some_future_event"})",
        R"({"event":7})",
        R"(["auth_refused"])",
        "not json",
        "",
    };
    for (const char* e : go_on) EXPECT_FALSE(verdict_for_event(e)) << e;
}

}  // namespace
