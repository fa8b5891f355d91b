// The relay binary's own commands: making tokens, and start-up errors about its TLS files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/process.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

const std::regex kTokenLine(R"(^[A-Za-z0-9_-]{43}\n$)");

TEST(RelayCli, NewTokenPrintsAFreshTokenAndAppendsToATokensFile) {
    RunResult a = run_capture({bin_dir() + "/corvane-relay", "--new-token"});
    RunResult b = run_capture({bin_dir() + "/corvane-relay", "--new-token"});
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_TRUE(std::regex_match(a.out, kTokenLine)) << a.out;
    EXPECT_NE(a.out, b.out);

    std::string dir = make_temp_dir();
    std::string path = dir + "/tokens";
    RunResult first = run_capture({bin_dir() + "/corvane-relay", "--new-token", "--tokens-file", path});
    ASSERT_EQ(first.exit_code, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path), first.out);

    write_file(path, read_file(path) + "# no line feed at the end", 0600);
    RunResult second = run_capture({bin_dir() + "/corvane-relay", "--new-token", "--tokens-file=" + path});
    ASSERT_EQ(second.exit_code, 0);
    EXPECT_EQ(read_file(path), first.out + "# no line feed at the end\n" + second.out);

    // The relay accepts the file and a client logs in with the new token.
    uint16_t port = free_tcp_port();
    ChildProcess relay({bin_dir() + "/corvane-relay", "--listen", "127.0.0.1:" + std::to_string(port), "--tokens-file",
                        path},
                       dir + "/relay.log");
    ASSERT_TRUE(relay.wait_for_log("listening on", 5s)) << relay.log();
    std::string token = second.out.substr(0, second.out.size() - 1);
    ChildProcess cli({bin_dir() + "/corvane", "run", "--server", "127.0.0.1:" + std::to_string(port), "--carriers", "1",
                      "--socks-port", std::to_string(free_tcp_port()), "--http-port", "0"},
                     dir + "/cli.log", {"CORVANE_TOKEN=" + token});
    EXPECT_TRUE(cli.wait_for_log("| carriers 1/1", 10s)) << cli.log();
    EXPECT_FALSE(cli.wait_for_log("dropped", 2s)) << cli.log();
}

TEST(RelayCli, NewTokenIntoAnUnwritablePlaceFails) {
    RunResult r = run_capture({bin_dir() + "/corvane-relay", "--new-token", "--tokens-file", "/nonexistent/dir/tokens"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");  // no token shown that was not stored
}

// Each bad TLS file is named with the reason, before anything listens.
TEST(RelayCli, CertificateErrorsNameTheFile) {
    std::string dir = make_temp_dir();
    write_file(dir + "/tokens", "t\n");
    write_file(dir + "/empty.pem", "");
    write_file(dir + "/text.pem", "hello\n");
    write_file(dir + "/cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    write_file(dir + "/key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
    struct Case {
        std::string cert, key, says;
    };
    std::vector<Case> cases = {
        {dir + "/missing.pem", dir + "/key.pem",
         "certificate file " + dir + "/missing.pem: cannot read it: No such file or directory"},
        {dir + "/empty.pem", dir + "/key.pem", "certificate file " + dir + "/empty.pem: the file is empty"},
        {dir + "/text.pem", dir + "/key.pem", "certificate file " + dir + "/text.pem: no PEM block in it"},
        {dir + "/key.pem", dir + "/key.pem", "certificate file " + dir + "/key.pem: no PEM block in it"},
        {dir + "/cert.pem", dir + "/missing.pem", "key file " + dir + "/missing.pem: cannot read it"},
        {dir + "/cert.pem", dir + "/cert.pem", "key file " + dir + "/cert.pem: no PEM block in it"},
        {dir + "/cert.pem", dir + "/key.pem", "cannot load certificate " + dir + "/cert.pem"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        ChildProcess p({bin_dir() + "/corvane-relay", "--listen", "127.0.0.1:" + std::to_string(free_tcp_port()),
                        "--tokens-file", dir + "/tokens", "--cert", cases[i].cert, "--key", cases[i].key},
                       dir + "/out" + std::to_string(i));
        EXPECT_EQ(p.wait(5s), 2) << p.log();
        EXPECT_NE(p.log().find(cases[i].says), std::string::npos) << p.log();
    }
}

}  // namespace
}  // namespace corvane::testing
