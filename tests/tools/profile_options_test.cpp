/*
 * Checks the built-in link profiles and the command-line parser that builds on them. The profile
 * tests look up rows by name and turn some of them into settings for one direction. The option
 * tests pass argument lists through parse_options, first ones it must accept, then ones it must
 * refuse with a given reason, and the last test searches the help text. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include "linkem/options.h"
#include "linkem/profile.h"

using namespace corvane::linkem;
using namespace std::chrono_literals;

// Loss is a fraction (0.01 is 1%) and the rates are in Mbit/s. The queue length has no column
// because every profile is held to the same 250 ms.
struct ProfileRow {
    const char* name;
    double rtt_ms, loss, down, up, jitter_ms;
};

TEST(Profiles, TableHoldsTheAgreedValues) {
    const ProfileRow rows[] = {
        {"geo", 600, 0.01, 20, 5, 0},
        {"atg", 120, 0.005, 8, 2, 0},
        {"leo", 50, 0.005, 100, 20, 10},
        {"ground", 20, 0.0, 200, 50, 0},
    };
    // The loop below notices only missing or changed profiles; this count also catches one added
    // without a row here.
    EXPECT_EQ(builtin_profiles().size(), std::size(rows));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = find_profile(r.name);
        // ASSERT because p is dereferenced next; a failed lookup therefore ends the test and the
        // later rows go unchecked.
        ASSERT_TRUE(p.ok());
        EXPECT_DOUBLE_EQ(p->rtt_ms, r.rtt_ms);
        EXPECT_DOUBLE_EQ(p->loss, r.loss);
        EXPECT_DOUBLE_EQ(p->down_mbit, r.down);
        EXPECT_DOUBLE_EQ(p->up_mbit, r.up);
        EXPECT_DOUBLE_EQ(p->jitter_ms, r.jitter_ms);
        EXPECT_DOUBLE_EQ(p->queue_ms, 250);
    }
}

TEST(Profiles, UnknownNameIsAnErrorListingTheKnownOnes) {
    auto p = find_profile("mars");
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().message.find("mars"), std::string::npos);
    EXPECT_NE(p.error().message.find("geo"), std::string::npos);
}

TEST(Profiles, DirectionSettingsSplitTheRttAndSizeTheQueueInTime) {
    auto geo = find_profile("geo").value();
    auto down = direction_settings(geo, Direction::Down, false);
    auto up = direction_settings(geo, Direction::Up, false);
    EXPECT_EQ(down.delay, 300ms);
    EXPECT_EQ(up.delay, 300ms);
    EXPECT_DOUBLE_EQ(down.rate_bps, 20e6);
    EXPECT_DOUBLE_EQ(up.rate_bps, 5e6);
    EXPECT_EQ(down.queue_bytes, 625'000u);  // 250 ms at 20 Mbit/s
    // 5 Mbit/s for 0.25 s is 1,250,000 bits, or 156,250 bytes.
    EXPECT_EQ(up.queue_bytes, 156'250u);
    EXPECT_DOUBLE_EQ(down.loss, 0.01);
    auto leo = direction_settings(find_profile("leo").value(), Direction::Down, true);
    EXPECT_EQ(leo.jitter, 10ms);
    // The 50 ms round trip is halved for each direction, while the 10 ms of jitter above applies
    // in full.
    EXPECT_EQ(leo.delay, 25ms);
    EXPECT_TRUE(leo.reorder);
}

namespace {
Options parse_ok(std::vector<std::string> args) {
    auto o = parse_options(args);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
    // failure is recorded and the caller goes on with default Options.
    EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().message);
    return o.ok() ? *o : Options{};
}
}  // namespace

TEST(Options, ProfileWithOverrides) {
    // Mixes the two ways to pass a value, "--loss=2%" and "--rtt-ms 100", and gives loss as a
    // percentage, which must arrive as 0.02.
    auto o = parse_ok({"up", "--profile", "geo", "--rtt-ms", "100", "--loss=2%", "--seed", "42", "--cabin", "c1",
                       "--ground", "g1", "--queue-ms", "50"});
    EXPECT_EQ(o.command, Command::Up);
    EXPECT_DOUBLE_EQ(o.link.rtt_ms, 100);
    EXPECT_DOUBLE_EQ(o.link.loss, 0.02);
    EXPECT_DOUBLE_EQ(o.link.down_mbit, 20);  // kept from geo
    EXPECT_DOUBLE_EQ(o.link.queue_ms, 50);
    EXPECT_EQ(o.seed, 42u);
    EXPECT_EQ(o.cabin_ns, "c1");
    EXPECT_EQ(o.ground_ns, "g1");
    // The suffix keeps a changed profile from being reported as the plain built-in one.
    EXPECT_EQ(o.link.name, "geo+overrides");
}

TEST(Options, DefaultsAndCustomProfile) {
    // Without a profile both rates are given by hand, and the round trip falls back to 0. A bare
    // 0.02 means the same as 2%.
    auto o = parse_ok({"up", "--down-mbit", "10", "--up-mbit", "5", "--loss", "0.02", "--reorder"});
    EXPECT_EQ(o.link.name, "custom");
    EXPECT_DOUBLE_EQ(o.link.rtt_ms, 0);
    EXPECT_DOUBLE_EQ(o.link.loss, 0.02);
    EXPECT_TRUE(o.reorder);
    // An empty optional keeps "no seed given" apart from a seed of 0.
    EXPECT_FALSE(o.seed.has_value());
    EXPECT_EQ(o.cabin_ns, "cabin");
    EXPECT_EQ(o.ground_ns, "ground");
    EXPECT_EQ(o.cabin_addr, "10.77.0.1");
    EXPECT_EQ(o.ground_addr, "10.77.0.2");

    EXPECT_EQ(parse_ok({"down", "--cabin", "a", "--ground", "b"}).command, Command::Down);
    EXPECT_EQ(parse_ok({"--help"}).command, Command::Help);
    EXPECT_EQ(parse_ok({"--version"}).command, Command::Version);
    // Help wins even when the rest of the line is a complete "up" command.
    EXPECT_EQ(parse_ok({"up", "--profile", "geo", "-h"}).command, Command::Help);
    EXPECT_EQ(parse_ok({"profiles"}).command, Command::Profiles);
}

TEST(Options, BadCommandLinesAreRejectedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{}, "no command"},
        {{"sideways"}, "unknown command"},
        {{"up", "--profile", "mars"}, "unknown profile"},
        {{"up", "--profile", "geo", "--bogus"}, "unknown option"},
        {{"up", "--profile", "geo", "--rtt-ms"}, "needs a value"},
        {{"up", "--profile", "geo", "--rtt-ms", "fast"}, "not a number"},
        {{"up", "--profile", "geo", "--rtt-ms", "-5"}, "out of range"},
        {{"up", "--profile", "geo", "--loss", "2"}, "not a probability"},
        {{"up", "--profile", "geo", "--loss", "100%"}, "below 100%"},
        {{"up", "--profile", "geo", "--down-mbit", "0"}, "out of range"},
        {{"up", "--profile", "geo", "--seed", "-1"}, "unsigned integer"},
        {{"up", "--down-mbit", "10"}, "--up-mbit"},
        {{"up", "--profile", "geo", "--cabin", "a/b"}, "--cabin"},
        {{"up", "--profile", "geo", "--ground", ""}, "--ground"},
        {{"up", "--profile", "geo", "--cabin", "x", "--ground", "x"}, "different"},
        {{"up", "--profile", "geo", "--cabin-addr", "10.77.0.300"}, "IPv4"},
        {{"up", "--profile", "geo", "--ground-addr", "10.77.0.1"}, "must differ"},
        {{"up", "--profile", "geo", "--dev", "a-very-long-device-name"}, "--dev"},
        {{"up", "--profile", "geo", "--reorder=yes"}, "no value"},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the joined arguments identify the one that failed.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        auto o = parse_options(c.args);
        ASSERT_FALSE(o.ok()) << joined;
        EXPECT_NE(o.error().message.find(c.reason), std::string::npos) << joined << "-> " << o.error().message;
    }
}

TEST(Options, HelpNamesEveryCommandAndOption) {
    auto h = help_text();
    // Only substrings are searched for, so the layout and order of the help can change freely. A
    // new option has to be added here by hand.
    for (const char* word : {"up", "down", "profiles", "--profile", "--rtt-ms", "--loss", "--down-mbit", "--up-mbit",
                             "--jitter-ms", "--reorder", "--queue-ms", "--seed", "--cabin", "--ground", "--cabin-addr",
                             "--ground-addr", "--dev", "--version", "geo", "atg", "leo", "ground"})
        EXPECT_NE(h.find(word), std::string::npos) << word;
}
