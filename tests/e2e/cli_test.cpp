// The headless client as a user runs it: a real relay, curl through it, Ctrl-C to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "support/origin_server.h"
#include "support/process.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// `corvane run` against a relay with two carriers, SOCKS5 on `socks` and no HTTP proxy.
std::unique_ptr<ChildProcess> start_run(const std::string& dir, const std::string& server, uint16_t socks,
                                        const std::string& token) {
    // The token travels in the environment, since the command line has no flag for it:
    // HelpAndUsageErrors expects --token to be refused as an unknown argument.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{bin_dir() + "/corvane", "run", "--server", server, "--carriers", "2", "--socks-port",
                                 std::to_string(socks), "--http-port", "0"},
        dir + "/cli.log", std::vector<std::string>{"CORVANE_TOKEN=" + token});
}

// A relay, a local origin and `corvane run` with the right token.
struct RunAgainstRelay {
    // Member order matters. Initialisers run from top to bottom and process uses dir, relay and
    // socks, so it has to come last. Destruction goes the other way, so the client's process
    // object is gone before the relay and the origin.
    std::string dir = make_temp_dir();
    OriginServer origin;
    RelayProcess relay{free_tcp_port(), {"cli-token"}};
    uint16_t socks = free_tcp_port();
    std::unique_ptr<ChildProcess> process = start_run(dir, relay.address(), socks, "cli-token");
};

// With --socks5-hostname curl hands the host name to the proxy instead of resolving it, and --fail
// turns an HTTP error status into a non-zero exit code, so an error page cannot pass for a
// successful fetch.
RunResult curl_through(uint16_t socks, const std::string& url) {
    return run_capture({"curl", "-sS", "--fail", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks), url});
}

TEST(Cli, RunServesThroughTheRelayPrintsStatusAndStopsOnInterrupt) {
    RunAgainstRelay run;
    // The names bind to the members by position, so they must follow the declaration order of
    // RunAgainstRelay.
    auto& [dir, origin, relay, socks, process] = run;
    ChildProcess& cli = *process;
    ASSERT_TRUE(cli.wait_for_log("| carriers 2/2", 10s)) << cli.log();
    RunResult r = curl_through(socks, origin.url("/text/5000"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 5000u);
    ASSERT_TRUE(cli.wait_for_log("tcp-striped " + relay.address() + " | carriers 2/2", 5s)) << cli.log();
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait(5s), 0);
    EXPECT_NE(cli.log().find("SOCKS5 (TCP) listener stopped"), std::string::npos) << cli.log();
    EXPECT_EQ(cli.log().find("cli-token"), std::string::npos);
}

// Each row holds one command line, the exit code it must give and a text its output must contain.
// Help exits with 0, usage errors with 2.
TEST(Cli, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    // The carrier limit is tested just outside both ends, with 0 and 33 against a range of 1 to
    // 32. A server list is split at commas and its second entry is checked too, so a good first
    // address does not hide the malformed relay/x:1.
    std::vector<Case> cases = {
        {{"--help"}, 0, "usage: corvane"},
        {{"run", "--help"}, 0, "--token-file"},
        {{"bench", "--help"}, 0, "--socks"},
        {{"run"}, 2, "--server is required"},
        {{"run", "--server", "127.0.0.1:1", "--carriers", "x"}, 2, "--carriers must be a whole number, not 'x'"},
        {{"run", "--server", "127.0.0.1:1", "--carriers", "0"}, 2, "--carriers must be from 1 to 32, not 0"},
        {{"run", "--server", "127.0.0.1:1", "--carriers", "33"}, 2, "--carriers must be from 1 to 32, not 33"},
        {{"run", "--server", "127.0.0.1:1", "--carriers", "1000"}, 2, "--carriers must be from 1 to 32, not 1000"},
        {{"run", "--server", "127.0.0.1:1", "--socks-port", "70000"}, 2, "--socks-port must be from 0 to 65535"},
        {{"run", "--server", "relay.example"}, 2, "malformed --server address 'relay.example': expected HOST:PORT"},
        {{"run", "--server", "relay.example:0"}, 2, "the port must be a number from 1 to 65535"},
        {{"run", "--server", "relay.example:http"}, 2, "the port must be a number from 1 to 65535"},
        {{"run", "--server", "::1:8443"}, 2, "IPv6 addresses go in brackets"},
        {{"run", "--server", "[::1:8443"}, 2, "expected [IPV6]:PORT"},
        {{"run", "--server", "127.0.0.1:8443, relay/x:1"}, 2, "malformed --server address 'relay/x:1'"},
        {{"run", "--server", " , ,"}, 2, "--server names no address"},
        {{"run", "--server", "127.0.0.1:1", "--dns-listen", "localhost:53"}, 2,
         "malformed --dns-listen address 'localhost:53': expected an IP address"},
        {{"run", "-c", "/nonexistent/corvane.json"}, 2, "cannot read settings file /nonexistent/corvane.json"},
        {{"run", "-c", "/a.json", "--config", "/b.json"}, 2, "give -c or --config, not both"},
        {{"run", "--server", "127.0.0.1:1", "--token", "secret"}, 2, "unknown argument"},
        {{"fly"}, 2, "unknown command"},
        {{"bench", "--json", "--mode", "sideways"}, 2, "unknown mode 'sideways'"},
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
        // The empty CORVANE_TOKEN leaves these runs without a token, yet the output must still
        // name the bad argument. The index in the file name keeps the outputs apart.
        ChildProcess p(argv, dir + "/out" + std::to_string(i), {"CORVANE_TOKEN="});
        EXPECT_EQ(p.wait(5s), cases[i].exit_code) << cases[i].args[0];
        EXPECT_NE(p.log().find(cases[i].says), std::string::npos) << p.log();
    }
}

TEST(Cli, VersionOfBothPrograms) {
    // Used with regex_match, which has to cover the whole output, so an extra line before or after
    // the version fails.
    const std::regex version_line(R"(^corvane(-relay)? [0-9]+\.[0-9]+\.[0-9]+\n$)");
    for (const char* prog : {"corvane", "corvane-relay"}) {
        RunResult r = run_capture({bin_dir() + "/" + prog, "--version"});
        EXPECT_EQ(r.exit_code, 0) << prog;
        EXPECT_TRUE(std::regex_match(r.out, version_line)) << r.out;
        // The pattern accepts either name, so this check ties the output to the program that ran.
        // Searching with rfind from position 0 finds only a prefix, and the space keeps
        // "corvane-relay" from passing as "corvane".
        EXPECT_EQ(r.out.rfind(std::string(prog) + " ", 0), 0u) << r.out;
    }
}

// The busy port is named and nothing starts: no engine line is printed.
TEST(Cli, BusyProxyPortStopsTheRun) {
    std::string dir = make_temp_dir();
    uint16_t busy = 0;
    // The listening socket stays open until the loop is over, which keeps the port taken for both
    // runs.
    int fd = listen_loopback(busy);
    ASSERT_GE(fd, 0);
    struct Case {
        std::string flag, says;
    };
    for (const Case& c : {Case{"--socks-port", "SOCKS5 port 127.0.0.1:" + std::to_string(busy) + " is already in use"},
                          Case{"--http-port", "HTTP proxy port 127.0.0.1:" + std::to_string(busy) + " is already in use"}}) {
        // The other proxy is switched off with port 0, so the busy port is the only one that can
        // be refused.
        std::string other = c.flag == "--socks-port" ? "--http-port" : "--socks-port";
        // A token is supplied so that its absence cannot be the reason for exit code 2.
        ChildProcess p({bin_dir() + "/corvane", "run", "--server", "127.0.0.1:1", c.flag, std::to_string(busy), other, "0"},
                       dir + "/out" + c.flag, {"CORVANE_TOKEN=t"});
        EXPECT_EQ(p.wait(5s), 2);
        EXPECT_NE(p.log().find(c.says), std::string::npos) << p.log();
        EXPECT_EQ(p.log().find("[corvane-client"), std::string::npos) << p.log();
    }
    ::close(fd);
}

// A relay name that does not exist is a typo, not a network outage: it stops the run instead of
// being retried for ever. (Names that cannot be looked up for now are left to the engine.)
TEST(Cli, RelayNameThatDoesNotExistStopsTheRun) {
    std::string dir = make_temp_dir();
    // The .invalid domain is reserved and does not resolve. It comes after a well-formed address,
    // so one name that does not exist is enough to stop the run even when another relay is listed.
    ChildProcess p({bin_dir() + "/corvane", "run", "--server", "127.0.0.1:1, no-such-relay.invalid:443", "--socks-port",
                    "0", "--http-port", "0"},
                   dir + "/out", {"CORVANE_TOKEN=t"});
    EXPECT_EQ(p.wait(10s), 2);
    EXPECT_NE(p.log().find("--server name 'no-such-relay.invalid' does not exist"), std::string::npos) << p.log();
    EXPECT_EQ(p.log().find("[corvane-client"), std::string::npos) << p.log();
}

TEST(Cli, SettingsFileErrorsNameTheKey) {
    std::string dir = make_temp_dir();
    struct Case {
        std::string file, says;
    };
    // Order matters here: the first seven rows must be faults in the file itself, because the loop
    // below tells them apart by index. The messages of the other four need not name the file; a
    // carriers value of 40, for instance, is reported under the flag's name, --carriers.
    std::vector<Case> cases = {
        {"{\"server\": \"127.0.0.1:1\",", "not valid JSON"},
        {"[1, 2]", "expected a JSON object"},
        {R"({"server": "127.0.0.1:1", "carrier": 4})", "unknown key \"carrier\""},
        {R"({"server": "127.0.0.1:1", "carriers": "4"})", "\"carriers\" must be a whole number"},
        {R"({"server": "127.0.0.1:1", "carriers": -1})", "\"carriers\" must be a whole number"},
        {R"({"server": "127.0.0.1:1", "block_trackers": "yes"})", "\"block_trackers\" must be true or false"},
        {R"({"server": 8443})", "\"server\" must be a string"},
        {R"({"server": "127.0.0.1:1", "carriers": 40})", "--carriers must be from 1 to 32, not 40"},
        {R"({"server": "nowhere"})", "malformed --server address 'nowhere'"},
        {R"({"carriers": 2})", "--server is required"},
        {R"({"server": "127.0.0.1:1"})", "no access token"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string path = dir + "/settings" + std::to_string(i) + ".json";
        write_file(path, cases[i].file);
        // The last row depends on the empty CORVANE_TOKEN: its server is valid and only the token
        // is lacking.
        ChildProcess p({bin_dir() + "/corvane", "run", "-c", path}, dir + "/out" + std::to_string(i), {"CORVANE_TOKEN="});
        EXPECT_EQ(p.wait(5s), 2) << cases[i].file;
        bool file_problem = i < 7;  // the first cases are about the file itself, which is named
        if (file_problem) {
            EXPECT_NE(p.log().find("settings file " + path + ": "), std::string::npos) << p.log();
        }
        EXPECT_NE(p.log().find(cases[i].says), std::string::npos) << cases[i].file << "\n" << p.log();
    }
}

// Every key of the engine's start JSON, token included, from the file; flags win over it.
TEST(Cli, SettingsFileStartsTheEngineAndFlagsOverrideIt) {
    std::string dir = make_temp_dir();
    OriginServer origin;
    RelayProcess relay(free_tcp_port(), {"file-token"});
    uint16_t socks = free_tcp_port();
    // Two values in the file are there to be overridden. If carriers stayed 3 the status would not
    // read 2/2, and if socks_port stayed 1 curl would find no proxy on the port it uses.
    write_file(dir + "/settings.json",
               R"({"server": ")" + relay.address() + R"(", "token": "file-token", "carriers": 3, "socks_port": 1,
                  "http_port": 0, "dns_listen": "", "block_trackers": false})");
    // The empty CORVANE_TOKEN must not displace the token from the file, or the relay, which was
    // given only file-token, would refuse the client.
    ChildProcess cli({bin_dir() + "/corvane", "run", "-c", dir + "/settings.json", "--carriers", "2", "--socks-port",
                      std::to_string(socks)},
                     dir + "/cli.log", {"CORVANE_TOKEN="});
    ASSERT_TRUE(cli.wait_for_log("| carriers 2/2", 10s)) << cli.log();
    RunResult r = curl_through(socks, origin.url("/text/300"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), 300u);
    cli.signal(SIGTERM);
    EXPECT_EQ(cli.wait(5s), 0);
    EXPECT_EQ(cli.log().find("file-token"), std::string::npos);
    EXPECT_EQ(cli.log().find("warning"), std::string::npos) << cli.log();  // the file is 0600

    ::chmod((dir + "/settings.json").c_str(), 0644);
    // Zero carriers is out of range, so this run ends with 2 instead of opening a tunnel, and the
    // warning about the file's mode has to appear all the same.
    ChildProcess loose({bin_dir() + "/corvane", "run", "-c", dir + "/settings.json", "--carriers", "0"},
                       dir + "/loose.log", {"CORVANE_TOKEN="});
    EXPECT_EQ(loose.wait(5s), 2);
    EXPECT_NE(loose.log().find("other users may read it"), std::string::npos) << loose.log();
}

// Picks the status lines out of a log by their carriers column, in order and with duplicates kept,
// so that neighbours can be compared. A log without such lines gives an empty vector.
std::vector<std::string> status_lines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(" | carriers ") != std::string::npos) out.push_back(line);
    return out;
}

// Piped, the status line is printed when it changes and not every second; engine lines carry a
// time stamp in front of their own text.
TEST(Cli, StatusLineInAPipePrintsOnlyChanges) {
    RunAgainstRelay run;
    auto& [dir, origin, relay, socks, process] = run;
    ChildProcess& cli = *process;
    ASSERT_TRUE(cli.wait_for_log("| carriers 2/2 | rtt", 10s)) << cli.log();
    // The first pause lets the start-up changes settle. The count taken after it is the baseline,
    // and a second pause of the same length must add nothing to it.
    std::this_thread::sleep_for(3s);
    size_t idle_lines = status_lines(cli.log()).size();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(status_lines(cli.log()).size(), idle_lines) << cli.log();

    RunResult r = curl_through(socks, origin.url("/bytes/3000000"));
    EXPECT_EQ(r.exit_code, 0);
    // The stream count tells this idle line from the earlier ones: "1 since start" with none open
    // means that the transfer has been counted and is over.
    ASSERT_TRUE(cli.wait_for_log("rate idle | streams 0 open, 1 since start |", 5s)) << cli.log();
    cli.signal(SIGINT);
    EXPECT_EQ(cli.wait(5s), 0);

    auto lines = status_lines(cli.log());
    // Comparing neighbours alone would let through a field that changes every second, which is why
    // the total is limited to 12 as well.
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << cli.log();
    EXPECT_LE(lines.size(), 12u) << cli.log();
    EXPECT_NE(lines.back().find("rate idle | streams 0 open, 1 since start | wire down "), std::string::npos) << cli.log();
    // Engine lines pass through the CLI, which stamps each one.
    const std::regex stamped(R"(\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[corvane-client)");
    // The pattern begins with a newline, so the stamp has to stand at the start of a line,
    // directly before the engine's own prefix.
    EXPECT_TRUE(std::regex_search(cli.log(), stamped)) << cli.log();
}

// A relay that does not know the token: the run ends at once with the reason, instead of
// reconnecting for ever.
TEST(Cli, ARefusedTokenEndsTheRunWithItsReason) {
    std::string dir = make_temp_dir();
    RelayProcess relay(free_tcp_port(), {"the-right-token"});
    auto cli_process = start_run(dir, relay.address(), free_tcp_port(), "a-wrong-token");
    ChildProcess& cli = *cli_process;
    // Exit code 3 sets a refused token apart from the usage errors, which end with 2.
    EXPECT_EQ(cli.wait(20s), 3) << cli.log();
    EXPECT_EQ(count_occurrences(cli.log(), "did not accept the access token"), 1u) << cli.log();
    EXPECT_EQ(cli.log().find("a-wrong-token"), std::string::npos);
}

TEST(Cli, RunRefusesToStartWithoutAToken) {
    std::string dir = make_temp_dir();
    // A variable that is set but empty counts as no token.
    ChildProcess p({bin_dir() + "/corvane", "run", "--server", "127.0.0.1:1"}, dir + "/out", {"CORVANE_TOKEN="});
    EXPECT_EQ(p.wait(5s), 2);
    EXPECT_NE(p.log().find("no access token"), std::string::npos);
    // The file is not zero bytes long: a lone newline still has to be reported as empty.
    write_file(dir + "/empty", "\n");
    ChildProcess q({bin_dir() + "/corvane", "run", "--server", "127.0.0.1:1", "--token-file", dir + "/empty"},
                   dir + "/out2");
    EXPECT_EQ(q.wait(5s), 2);
    EXPECT_NE(q.log().find("is empty"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
