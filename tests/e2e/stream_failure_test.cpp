// Failures inside one proxied connection: a lost carrier, a target that resets. Each ends
// within a bounded time, and a failed stream reaches the local program as a reset.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/tcp_tap.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A target that sends `n` bytes and then resets its connection.
class ResettingTarget {
public:
    explicit ResettingTarget(size_t n) : n_(n) {
        fd_ = listen_loopback(port_, 8);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            int c = ::accept(fd_, nullptr, nullptr);
            std::string data(n_, 'r');
            ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
            linger l{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(c);
        });
    }
    ~ResettingTarget() {
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    size_t n_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

std::string socks_connect_request(uint16_t port) {
    std::string r = {5, 1, 0, 1, 127, 0, 0, 1};
    r.push_back(char(port >> 8));
    r.push_back(char(port & 0xff));
    return r;
}

TEST_F(TunnelFixture, TargetResetReachesTheLocalProgramAsAReset) {
    ResettingTarget target(1000);
    start_engine(2);
    ASSERT_TRUE(wait_warm(2));
    int fd = connect_loopback(socks_port_);
    ASSERT_GE(fd, 0);
    std::string greeting = {5, 1, 0};
    std::string req = greeting + socks_connect_request(target.port());
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t got = 0;
    int last_errno = 0;
    ssize_t n;
    char buf[4096];
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += size_t(n);
    last_errno = n < 0 ? errno : 0;
    ::close(fd);
    EXPECT_EQ(got, 2 + 10 + 1000u);
    EXPECT_EQ(n, -1) << "a clean end of stream would make a truncated transfer look whole";
    EXPECT_EQ(last_errno, ECONNRESET) << relay_->process().log();
}

// A carrier cut in the middle of a download: the transfer either completes intact or is
// reset, well within curl's own limit; it never just hangs.
TEST_F(TunnelFixture, CarrierCutMidTransferCompletesOrResetsQuickly) {
    TcpTap tap(relay_->port());
    start_engine(4, false, kToken, tap.address());
    ASSERT_TRUE(wait_warm(4)) << log_->all();
    const size_t n = 64u << 20;
    const std::string out = dir_ + "/big";
    RunResult r;
    auto t0 = std::chrono::steady_clock::now();
    std::thread curl([&] {
        r = run_capture({"curl", "-sS", "--fail", "--max-time", "40", "--limit-rate", "20M", "-o", out,
                         "--socks5-hostname", socks_addr(), origin_->url("/bytes/" + std::to_string(n))});
    });
    // Cut one carrier once the download is under way.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::exists(out, ec) && std::filesystem::file_size(out, ec) > (4u << 20)) break;
        std::this_thread::sleep_for(10ms);
    }
    size_t conns = tap.connections();
    ASSERT_GE(conns, 4u);
    tap.cut(conns - 1);
    curl.join();
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(elapsed, 25s) << "exit " << r.exit_code;
    EXPECT_NE(r.exit_code, 28) << "curl timed out: the stream hung";
    if (r.exit_code == 0) {
        EXPECT_EQ(sha256_hex(as_bytes(read_file(out))), sha256_hex(origin_bytes(n)));
    } else {
        EXPECT_EQ(r.exit_code, 56) << "a failed transfer is reported as a reset, not a short clean end";
    }
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// A relay that restarts loses every stream; the engine hears so on its first new carrier
// and resets the old streams instead of waiting for data that will never come.
TEST_F(TunnelFixture, RelayRestartMidTransferResetsTheStreamQuickly) {
    start_engine(2);
    ASSERT_TRUE(wait_warm(2));
    const size_t n = 64u << 20;
    const std::string out = dir_ + "/big";
    RunResult r;
    auto t0 = std::chrono::steady_clock::now();
    std::thread curl([&] {
        r = run_capture({"curl", "-sS", "--max-time", "40", "--limit-rate", "5M", "-o", out, "--socks5-hostname",
                         socks_addr(), origin_->url("/bytes/" + std::to_string(n))});
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::exists(out, ec) && std::filesystem::file_size(out, ec) > (1u << 20)) break;
        std::this_thread::sleep_for(10ms);
    }
    relay_->kill();
    relay_->restart();
    curl.join();
    auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(elapsed, 25s);
    EXPECT_EQ(r.exit_code, 56) << "reset, not a hang (28) nor a short clean end (18)\n" << log_->all();
    // And the engine carries new connections on the new relay.
    ASSERT_TRUE(wait_warm(2));
    RunResult again = run_capture({"curl", "-sS", "--fail", "--max-time", "20", "-o", dir_ + "/small",
                                   "--socks5-hostname", socks_addr(), origin_->url("/bytes/100000")});
    EXPECT_EQ(again.exit_code, 0);
}

}  // namespace
}  // namespace corvane::testing
