// The headless client as a user runs it: a real relay, curl through it, Ctrl-C to stop.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/origin_server.h"
#include "support/process.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(Cli, RunServesThroughTheRelayPrintsStatusAndStopsOnInterrupt) {
    std::string dir = make_temp_dir();
    OriginServer origin;
    RelayProcess relay(free_tcp_port(), {"cli-token"});
    uint16_t socks = free_tcp_port();
    ChildProcess cli({bin_dir() + "/corvane", "run", "--server", relay.address(), "--carriers", "2", "--socks-port",
                      std::to_string(socks), "--http-port", "0"},
                     dir + "/cli.log", {"CORVANE_TOKEN=cli-token"});
    ASSERT_TRUE(cli.wait_for_log("READY (warm=2/2", 10s)) << cli.log();
    RunResult r = run_capture({"curl", "-sS", "--fail", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                               origin.url("/text/5000")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 5000u);
    ASSERT_TRUE(cli.wait_for_log("tcp-striped " + relay.address() + " | carriers 2/2", 5s)) << cli.log();
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait(5s), 0);
    EXPECT_NE(cli.log().find("SOCKS5 (TCP) listener stopped"), std::string::npos) << cli.log();
    EXPECT_EQ(cli.log().find("cli-token"), std::string::npos);
}

TEST(Cli, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    std::vector<Case> cases = {
        {{"--help"}, 0, "usage: corvane"},
        {{"run", "--help"}, 0, "--token-file"},
        {{"bench", "--help"}, 0, "--socks"},
        {{"run"}, 2, "--server is required"},
        {{"run", "--server", "127.0.0.1:1", "--carriers", "x"}, 2, "--carriers"},
        {{"run", "--server", "127.0.0.1:1", "--token", "secret"}, 2, "unknown argument"},
        {{"fly"}, 2, "unknown command"},
        {{"bench", "--help"}, 0, "--resolve HOST:PORT:ADDR"},
        {{"bench", "--mode", "sideways"}, 2, "unknown mode 'sideways'"},
        {{"bench", "--mode", "direct", "--origins", "/nonexistent/origins"}, 2, "cannot read origins file"},
        {{"bench", "--mode", "direct", "--max-time", "0"}, 2, "--max-time wants seconds"},
        {{"bench", "--mode", "direct", "--max-time", "1e3"}, 2, "--max-time wants seconds"},
        {{"bench", "--mode", "direct", "--max-time", "601"}, 2, "--max-time wants seconds"},
        {{"bench", "--mode", "direct", "--cacert", "/nonexistent/ca.pem"}, 2, "cannot read CA file"},
        {{"bench", "--mode", "direct", "--resolve", "h.test:0:10.0.0.1"}, 2, "needs a port from 1 to 65535"},
        {{"bench", "--mode", "direct", "--resolve"}, 2, "missing value for --resolve"},
    };
    std::string dir = make_temp_dir();
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> argv = {bin_dir() + "/corvane"};
        argv.insert(argv.end(), cases[i].args.begin(), cases[i].args.end());
        ChildProcess p(argv, dir + "/out" + std::to_string(i), {"CORVANE_TOKEN="});
        EXPECT_EQ(p.wait(5s), cases[i].exit_code) << cases[i].args[0];
        EXPECT_NE(p.log().find(cases[i].says), std::string::npos) << p.log();
    }
}

TEST(Cli, RunRefusesToStartWithoutAToken) {
    std::string dir = make_temp_dir();
    ChildProcess p({bin_dir() + "/corvane", "run", "--server", "127.0.0.1:1"}, dir + "/out", {"CORVANE_TOKEN="});
    EXPECT_EQ(p.wait(5s), 2);
    EXPECT_NE(p.log().find("no access token"), std::string::npos);
    write_file(dir + "/empty", "\n");
    ChildProcess q({bin_dir() + "/corvane", "run", "--server", "127.0.0.1:1", "--token-file", dir + "/empty"},
                   dir + "/out2");
    EXPECT_EQ(q.wait(5s), 2);
    EXPECT_NE(q.log().find("is empty"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
