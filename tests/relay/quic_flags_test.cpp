// The QUIC side's connection cap flag: both forms, the default, and numbers that are not one.
#include <gtest/gtest.h>

#include "relay/options.h"

namespace corvane::relay {
namespace {

// The cap can follow the flag as the next argument or after an equals sign, and is 4096 when the
// flag is absent. Zero, a negative number, trailing letters, an empty value and a missing value
// are refused.
TEST(RelayQuicFlags, ConnectionCapTakesAPositiveNumber) {
    struct Case {
        std::vector<std::string> args;
        std::optional<size_t> cap;  // empty: refused
    };
    const Case cases[] = {
        {{"--tokens-file", "t"}, 4096},
        {{"--tokens-file", "t", "--quic-max-connections", "10"}, 10},
        {{"--tokens-file", "t", "--quic-max-connections=250000"}, 250000},
        {{"--tokens-file", "t", "--quic-max-connections", "0"}, std::nullopt},
        {{"--tokens-file", "t", "--quic-max-connections", "-1"}, std::nullopt},
        {{"--tokens-file", "t", "--quic-max-connections", "12x"}, std::nullopt},
        {{"--tokens-file", "t", "--quic-max-connections="}, std::nullopt},
        {{"--tokens-file", "t", "--quic-max-connections"}, std::nullopt},
    };
    for (const auto& tc : cases) {
        // The joined arguments name the failing row in the test output.
        std::string line;
        for (const auto& a : tc.args) line += a + " ";
        SCOPED_TRACE(line);
        auto cl = parse_command_line(tc.args);
        if (!tc.cap) {
            ASSERT_FALSE(cl.ok());
            // The message has to name the flag, so a refusal for some other reason does not pass.
            EXPECT_NE(cl.error().message.find("--quic-max-connections"), std::string::npos) << cl.error().message;
            continue;
        }
        // Stops the test here on failure, since the options below exist only in a successful
        // result.
        ASSERT_TRUE(cl.ok()) << cl.error().message;
        EXPECT_EQ(cl->options.quic_max_connections, *tc.cap);
    }
}

}  // namespace
}  // namespace corvane::relay
