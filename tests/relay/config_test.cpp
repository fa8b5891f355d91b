// Flags, listen addresses and the tokens file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "relay/options.h"
#include "relay/token_set.h"

namespace corvane::relay {
namespace {

// Checks how the relay's command line, listen address and tokens file become settings, and how bad
// input is refused. The tests share no state: text goes into a parser, and the result is first
// asserted to be a value or an error, then read. Error messages are matched by a fragment, so
// their wording may change around it, but the flag or cause named there must stay. Only the load
// test writes to disk.
TEST(RelayFlags, ParsesEveryFlagInBothForms) {
    // A value may come as the next argument or after an equals sign. The listen address is checked
    // while parsing but kept as text, so the exact string is expected back.
    auto cl = parse_command_line({"--listen", "[::1]:9000", "--tokens-file=/etc/t", "--allow-private-targets",
                                  "--log-streams"});
    ASSERT_TRUE(cl) << cl.error().message;
    EXPECT_FALSE(cl->help);
    EXPECT_EQ(cl->options.listen, "[::1]:9000");
    EXPECT_EQ(cl->options.tokens_file, "/etc/t");
    EXPECT_TRUE(cl->options.allow_private_targets);
    EXPECT_TRUE(cl->options.log_streams);

    auto defaults = parse_command_line({"--tokens-file", "t"});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->options.listen, "0.0.0.0:8443");
    EXPECT_FALSE(defaults->options.allow_private_targets);
    EXPECT_FALSE(defaults->options.log_streams);

    // Help is accepted without --tokens-file, which is otherwise required.
    auto help = parse_command_line({"--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
}

TEST(RelayFlags, BudgetFlagsSetTheirLimitsAndDefaultToThem) {
    // No two flags of the same unit share a number, so a value stored in the wrong field is
    // caught.
    auto cl = parse_command_line({"--tokens-file", "t", "--max-streams-per-session", "100", "--max-sessions-per-token=3",
                                  "--max-carriers-per-session", "6",
                                  "--stream-buffer-mib", "2", "--session-buffer-mib", "4", "--token-buffer-mib", "8",
                                  "--relay-buffer-mib", "16", "--max-descriptors", "5000", "--max-descriptors-per-token", "700",
                                  "--max-handshakes", "50",
                                  "--max-handshakes-per-address", "5", "--max-failed-handshakes-per-minute", "30", "--frame-timeout", "2.5", "--hello-timeout", "3",
                                  "--session-grace=0.25"});
    ASSERT_TRUE(cl) << cl.error().message;
    const RelayLimits& l = cl->options.limits;
    EXPECT_EQ(l.max_streams_per_session, 100u);
    EXPECT_EQ(l.max_sessions_per_token, 3u);
    EXPECT_EQ(l.max_carriers_per_session, 6u);
    // Buffer flags count MiB while the fields hold bytes: 2 becomes 2 << 20 = 2,097,152.
    EXPECT_EQ(l.max_pending_bytes, 2u << 20);
    EXPECT_EQ(l.max_session_buffer, 4u << 20);
    EXPECT_EQ(l.max_token_buffer, 8u << 20);
    EXPECT_EQ(l.max_relay_buffer, 16u << 20);
    EXPECT_EQ(l.max_descriptors, 5000u);
    EXPECT_EQ(l.max_token_descriptors, 700u);
    EXPECT_EQ(l.max_handshakes, 50u);
    EXPECT_EQ(l.max_handshakes_per_address, 5u);
    EXPECT_EQ(l.max_failed_handshakes_per_minute, 30u);
    // Seconds may have a fraction and are stored as milliseconds, so 2.5 becomes 2500 and 0.25
    // becomes 250.
    EXPECT_EQ(l.frame_timeout, std::chrono::milliseconds(2500));
    // This field is set by --hello-timeout; the two names differ.
    EXPECT_EQ(l.handshake_timeout, std::chrono::milliseconds(3000));
    EXPECT_EQ(l.session_grace, std::chrono::milliseconds(250));

    auto defaults = parse_command_line({"--tokens-file", "t"});
    ASSERT_TRUE(defaults);
    // Comparing with a default-built RelayLimits lets those defaults change without an edit here;
    // the session grace is pinned to 30 s.
    const RelayLimits d;
    EXPECT_EQ(defaults->options.limits.max_sessions_per_token, d.max_sessions_per_token);
    EXPECT_EQ(defaults->options.limits.max_relay_buffer, d.max_relay_buffer);
    EXPECT_EQ(defaults->options.limits.session_grace, std::chrono::milliseconds(30'000));
    // Every flag is in the usage text.
    for (const char* flag : {"--max-streams-per-session", "--max-sessions-per-token", "--max-carriers-per-session",
                             "--stream-buffer-mib",
                             "--session-buffer-mib", "--token-buffer-mib", "--relay-buffer-mib", "--max-descriptors",
                             "--max-descriptors-per-token", "--max-handshakes", "--max-handshakes-per-address", "--max-failed-handshakes-per-minute", "--hello-timeout", "--frame-timeout",
                             "--session-grace"})
        EXPECT_NE(usage_text().find(flag), std::string::npos) << flag;
}

TEST(RelayTokens, LookupFindsExactlyTheTokensListed) {
    auto set = TokenSet::parse("tok-one\ntok-two\ntok-one\n");
    ASSERT_TRUE(set);
    // The token listed twice is counted once.
    EXPECT_EQ(set->size(), 2u);
    for (std::string_view t : {"tok-one", "tok-two"}) EXPECT_TRUE(set->contains(as_bytes(t))) << t;
    // A prefix, a longer token and a trailing space all miss: contains() compares exact bytes and
    // trims nothing.
    for (std::string_view t : {"tok-on", "tok-one ", "tok-three", ""}) EXPECT_FALSE(set->contains(as_bytes(t))) << t;
}

TEST(RelayFlags, RejectsBadCommandLinesWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The numbers sit at the edges of what is accepted: 4294967296 is 2^32, one more than 32 bits
    // can hold; 1.2345 s would be 1234.5 ms, finer than the stored unit; 90000 s is 25 hours. Zero
    // is refused for a count and for a timeout alike.
    const Case cases[] = {
        {{}, "--tokens-file is required"},
        {{"--tokens-file"}, "--tokens-file needs a path"},
        {{"--tokens-file", "t", "--listen"}, "--listen needs"},
        {{"--tokens-file", "t", "--listen", "nowhere"}, "bad listen address"},
        {{"--tokens-file", "t", "--verbose"}, "unknown argument: --verbose"},
        {{"--tokens-file", "t", "--log-streams=yes"}, "takes no value"},
        {{"--tokens-file", "t", "--max-sessions-per-token", "0"}, "--max-sessions-per-token needs a whole number"},
        {{"--tokens-file", "t", "--relay-buffer-mib=1x"}, "--relay-buffer-mib needs a whole number"},
        {{"--tokens-file", "t", "--max-descriptors", "4294967296"}, "--max-descriptors needs a whole number"},
        {{"--tokens-file", "t", "--max-handshakes"}, "--max-handshakes needs a whole number"},
        {{"--tokens-file", "t", "--frame-timeout", "0"}, "--frame-timeout needs seconds"},
        {{"--tokens-file", "t", "--session-grace", "1.2345"}, "--session-grace needs seconds"},
        {{"--tokens-file", "t", "--session-grace", "-1"}, "--session-grace needs seconds"},
        {{"--tokens-file", "t", "--session-grace", "90000"}, "--session-grace needs seconds"},
    };
    for (const Case& c : cases) {
        auto cl = parse_command_line(c.args);
        ASSERT_FALSE(cl) << c.says;
        EXPECT_NE(cl.error().message.find(c.says), std::string::npos) << cl.error().message;
    }
}

TEST(RelayFlags, ListenAddressForms) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: rejected
        uint16_t port;
    };
    // IPv6 needs brackets, because in "::1:80" the port cannot be told from the last group of the
    // address, and brackets around IPv4 are refused. Port 0 is valid, 65536 is one too high, and
    // host names are not looked up.
    const Case cases[] = {
        {"0.0.0.0:8443", "0.0.0.0", 8443},  {"127.0.0.1:0", "127.0.0.1", 0}, {"[::]:443", "::", 443},
        {"[fe80::1]:1", "fe80::1", 1},      {"::1:80", nullptr, 0},         {"[127.0.0.1]:80", nullptr, 0},
        {"1.2.3.4:65536", nullptr, 0},      {"1.2.3.4:", nullptr, 0},       {"1.2.3.4:80x", nullptr, 0},
        {"example.com:80", nullptr, 0},     {"[::1]80", nullptr, 0},        {"8443", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto ep = parse_listen_address(c.text);
        if (!c.address) {
            EXPECT_FALSE(ep);
            continue;
        }
        ASSERT_TRUE(ep) << ep.error().message;
        EXPECT_EQ(ep->address().to_string(), c.address);
        EXPECT_EQ(ep->port(), c.port);
    }
}

TEST(RelayTokens, FileFormat) {
    // Three tokens are left: alpha without its carriage return, beta without the blanks around it,
    // and delta although no newline follows. Blank lines and lines starting with # are skipped,
    // with or without a space after the sign.
    auto set = TokenSet::parse("# relay tokens\r\nalpha\r\n\n   \n  beta  \t\n#gamma\ndelta");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->size(), 3u);
    for (const char* t : {"alpha", "beta", "delta"}) EXPECT_TRUE(set->contains(as_bytes(t))) << t;
    // Neither the commented-out name nor the raw line with its # or carriage return may count as a
    // token.
    for (const char* t : {"gamma", "#gamma", "alpha\r", "", "alph"}) EXPECT_FALSE(set->contains(as_bytes(t))) << t;

    // A text without a single token is an error and not an empty set, so a relay cannot start with
    // a list that admits nobody.
    EXPECT_FALSE(TokenSet::parse("# only comments\n\n \r\n"));
    // One line of 70,000 bytes is refused as well.
    EXPECT_FALSE(TokenSet::parse(std::string(70'000, 'x')));
}

TEST(RelayTokens, LoadReportsMissingAndEmptyFiles) {
    auto missing = TokenSet::load("/nonexistent/corvane-tokens");
    ASSERT_FALSE(missing);
    // The message has to name the path, so that whoever starts the relay can see which file was
    // meant.
    EXPECT_NE(missing.error().message.find("/nonexistent/corvane-tokens"), std::string::npos);

    std::string path = ::testing::TempDir() + "corvane_tokens_test";
    {
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // load() opens the file. The second write below truncates the file, which leaves the token
        // as its only line.
        std::ofstream(path) << "# none yet\n";
    }
    auto empty = TokenSet::load(path);
    ASSERT_FALSE(empty);
    // A file that exists but lists nothing gets its own message, distinct from one that cannot be
    // read.
    EXPECT_NE(empty.error().message.find("no tokens"), std::string::npos);
    {
        std::ofstream(path) << "secret-1\n";
    }
    auto ok = TokenSet::load(path);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->contains(as_bytes("secret-1")));
    std::remove(path.c_str());
}

}  // namespace
}  // namespace corvane::relay
