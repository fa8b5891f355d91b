// The corvane-relay executable: flags, start-up line, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

// Runs the corvane-relay executable as a child process and judges it from outside, by its stderr,
// its exit status and a carrier connected to it. spawn() puts the child's stderr on a pipe,
// read_until() waits there for an expected line, and wait_exit() reaps the child and closes the
// pipe, so it comes last and once per child. The tests are skipped when the binary cannot be found
// or run.
struct Child {
    pid_t pid = -1;
    int err_fd = -1;  // the child's stderr

    // Reads stderr until a full line containing `needle` arrives or the timeout passes.
    std::string read_until(std::string_view needle, std::chrono::milliseconds timeout) {
        std::string text;
        auto deadline = Clock::now() + timeout;
        char buf[512];
        // back() is reached only once the needle is found, so text is not empty there. Waiting for
        // the newline keeps a line from being cut, such as one ending in a port number.
        while (text.find(needle) == std::string::npos || text.back() != '\n') {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd{err_fd, POLLIN, 0};
            // The time left is worked out anew on each pass, so many small reads share one
            // deadline. On a timeout the text so far is returned for the caller's failure message.
            if (left.count() <= 0 || ::poll(&pfd, 1, int(left.count())) <= 0) break;
            ssize_t n = ::read(err_fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        return text;
    }
    int wait_exit() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(err_fd);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

class RelayBinary : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("CORVANE_BIN_DIR");
        if (!dir) GTEST_SKIP() << "CORVANE_BIN_DIR not set";
        binary_ = std::string(dir) + "/corvane-relay";
        if (::access(binary_.c_str(), X_OK) != 0) GTEST_SKIP() << binary_ << " not built";
        // One file per process: ctest runs these tests in parallel processes.
        tokens_ = ::testing::TempDir() + "corvane_relay_binary_tokens." + std::to_string(::getpid());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a child reads it.
        std::ofstream(tokens_) << "# test\n" << kToken << "\r\n";
    }
    void TearDown() override { std::remove(tokens_.c_str()); }

    Child spawn(std::vector<std::string> args) {
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe");
        Child c;
        c.pid = ::fork();
        if (c.pid == 0) {
            ::dup2(p[1], 2);
            ::close(p[0]);
            ::close(p[1]);
            // argv points into binary_ and args, which the child holds in its own copy of memory
            // until execv replaces it.
            std::vector<char*> argv{binary_.data()};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary_.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(p[1]);
        // With the parent's write end closed, the child's exit shows up as end of file and
        // read_until() returns early.
        c.err_fd = p[0];
        return c;
    }

    std::string binary_;
    std::string tokens_;
};

TEST_F(RelayBinary, BadStartsExitNonZeroWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The third case fails in parsing, as a host name is not a numeric address; the fourth parses
    // and fails only when the relay tries to listen.
    std::vector<Case> cases = {
        {{}, "--tokens-file is required"},
        {{"--tokens-file", "/nonexistent/tokens"}, "cannot read tokens file /nonexistent/tokens"},
        {{"--tokens-file", tokens_, "--listen", "localhost:1"}, "bad listen address"},
        {{"--tokens-file", tokens_, "--listen", "192.0.2.1:1"}, "cannot listen on 192.0.2.1:1"},
        {{"--bogus"}, "unknown argument: --bogus"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.says);
        Child child = spawn(c.args);
        std::string err = child.read_until(c.says, 5s);
        EXPECT_NE(child.wait_exit(), 0);
        EXPECT_NE(err.find(std::string("[corvane-relay] ") + c.says), std::string::npos) << err;
    }
}

TEST_F(RelayBinary, ServesCarriersAndStopsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Child child = spawn({"--tokens-file", tokens_, "--listen", "127.0.0.1:0"});
        std::string err = child.read_until("listening on", 5s);
        auto at = err.find("[corvane-relay] listening on 127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << err;
        // Port 0 let the kernel choose, so the real port is known only from this line; stoi stops
        // at the first character that is not a digit.
        uint16_t port = uint16_t(std::stoi(err.substr(at + std::strlen("[corvane-relay] listening on 127.0.0.1:"))));

        TestCarrier carrier(port, random_session_id());
        carrier.send(core::Frame::ping(1234));
        auto pong = carrier.recv();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->kind, core::kPong);

        // SIGUSR1 asks for the load and does not stop the relay.
        ::kill(child.pid, SIGUSR1);
        std::string load = child.read_until("load:", 5s);
        EXPECT_NE(load.find("[corvane-relay] load: sessions=1 carriers=1 streams=0 "), std::string::npos) << load;
        carrier.send(core::Frame::ping(5678));
        ASSERT_TRUE(carrier.recv());

        ::kill(child.pid, sig);
        EXPECT_TRUE(carrier.wait_closed(5s));
        // Death by the signal itself would give 143 for SIGTERM or 130 for SIGINT, so 0 shows that
        // the relay handled it and exited by itself.
        EXPECT_EQ(child.wait_exit(), 0);
    }
}

}  // namespace
}  // namespace corvane::relay::testing
