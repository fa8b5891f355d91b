// Runs the real linkem binary between two fresh namespaces and measures the link
// from the outside: RTT and loss with a UDP echo, rate with UDP floods and a TCP
// bulk transfer. Sockets are made inside each namespace with setns, so no tools
// beyond ip(8) are needed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "linkem/netns.h"
#include "support/process.h"

using namespace corvane;
using namespace corvane::linkem;
namespace support = corvane::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// No addresses are passed on the linkem command line below, so these two must match what the ends
// of the link are given.
constexpr const char* kCabinAddr = "10.77.0.1";
constexpr const char* kGroundAddr = "10.77.0.2";

// The short profile under test.
constexpr double kRttMs = 100, kLoss = 0.02, kDownMbit = 10, kUpMbit = 5;

// A socket stays in the namespace where it was created, so the returned descriptor works from any
// thread afterwards. Failing to enter the namespace is recorded as a test failure; a failed
// socket() call only shows up in the caller's bind or connect.
Fd socket_in(const std::string& ns, int type) {
    Fd fd;
    auto r = in_netns(ns, [&]() -> Result<Unit> {
        fd = Fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        return Unit{};
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return fd;
}

sockaddr_in addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

bool bind_to(const Fd& fd, const char* ip, uint16_t port) {
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addr(ip, port);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool connect_to(const Fd& fd, const char* ip, uint16_t port) {
    auto a = addr(ip, port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// ctest sets CORVANE_BIN_DIR; run by hand, the binary sits next to this test.
std::string linkem_bin() {
    if (std::getenv("CORVANE_BIN_DIR")) return support::bin_dir() + "/linkem";
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no terminator, so its length is used. The trailing x in the fallback stands
    // for a file name, which the next line strips to leave build/bin.
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string("build/bin/x");
    return dir.substr(0, dir.rfind('/')) + "/linkem";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Stops linkem and deletes the namespaces whatever happened in the test.
struct LinkemRun {
    std::string cabin, ground, log_path;
    std::unique_ptr<support::ChildProcess> proc;

    // Also runs when an ASSERT leaves the test early. SIGINT gives linkem five seconds to finish
    // by itself before SIGKILL. The down command follows in either case, and namespaces that still
    // exist after it are deleted directly. A process that has already exited is not signalled.
    ~LinkemRun() {
        if (proc && proc->running()) {
            proc->signal(SIGINT);
            if (proc->wait(5000ms) < 0) proc->signal(SIGKILL);
        }
        support::run_capture({linkem_bin(), "down", "--cabin", cabin, "--ground", ground}, 20s);
        for (const auto& ns : {cabin, ground})
            if (netns_exists(ns)) (void)run_ip({"netns", "delete", ns});
    }
};

// Round-trip times in milliseconds, over answered probes only; they stay 0 when nothing came back.
struct EchoStats {
    int sent = 0, received = 0;
    double min_ms = 0, median_ms = 0, max_ms = 0;
};

// Probes of 64 B every `gap` from the cabin to an echo server in the ground.
EchoStats udp_echo(const std::string& cabin, const std::string& ground, int probes, Clock::duration gap) {
    EchoStats st;
    Fd server = socket_in(ground, SOCK_DGRAM);
    Fd client = socket_in(cabin, SOCK_DGRAM);
    if (!bind_to(server, kGroundAddr, 7001) || !connect_to(client, kGroundAddr, 7001)) {
        ADD_FAILURE() << "echo sockets: " << std::strerror(errno);
        return st;
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buf[2048];
        while (!stop) {
            pollfd p{server.get(), POLLIN, 0};
            // The 50 ms timeout lets the thread notice the stop flag when no probes arrive; a
            // blocking recvfrom could hang the join.
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(server.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) ::sendto(server.get(), buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });

    // Carries its own send time, so no table of outstanding probes is needed. The same process
    // writes and reads it, so the raw struct needs no byte-order conversion and both times come
    // from one clock.
    struct Probe {
        uint32_t seq;
        int64_t sent_ns;
        char pad[52];
    };
    std::vector<double> rtts;
    std::vector<bool> seen(size_t(probes), false);
    auto start = Clock::now();
    // Leaves 1.5 s after the last scheduled probe for replies still on their way: 500 probes 4 ms
    // apart take 2 s, so the loop runs for 3.5 s.
    auto drain_until = start + gap * probes + 1500ms;
    while (Clock::now() < drain_until) {
        auto now = Clock::now();
        // Each send time is computed from the start, not from the previous send, so a late wake-up
        // is caught up instead of stretching the run. A failed send leaves the count unchanged and
        // the same number is tried again.
        if (st.sent < probes && now >= start + gap * st.sent) {
            Probe pr{};
            pr.seq = uint32_t(st.sent);
            pr.sent_ns = now.time_since_epoch().count();
            if (::send(client.get(), &pr, sizeof pr, 0) == sizeof pr) st.sent++;
            continue;
        }
        pollfd p{client.get(), POLLIN, 0};
        if (::poll(&p, 1, 1) <= 0) continue;
        Probe pr{};
        // Repeated sequence numbers are ignored; counting one twice would hide a lost probe. The
        // range check must come before the lookup in seen.
        if (::recv(client.get(), &pr, sizeof pr, 0) != sizeof pr || pr.seq >= seen.size() || seen[pr.seq]) continue;
        seen[pr.seq] = true;
        rtts.push_back(double(Clock::now().time_since_epoch().count() - pr.sent_ns) / 1e6);
    }
    stop = true;
    echo.join();
    st.received = int(rtts.size());
    if (!rtts.empty()) {
        std::sort(rtts.begin(), rtts.end());
        st.min_ms = rtts.front();
        st.median_ms = rtts[rtts.size() / 2];
        st.max_ms = rtts.back();
    }
    return st;
}

// Offers 1500 B IP packets at `offered_mbit` for `duration`; returns the IP rate
// seen by the receiver between its first and last packet, in Mbit/s.
double udp_flood(const std::string& from_ns, const char* to_ip, const std::string& to_ns, double offered_mbit,
                 Clock::duration duration, uint16_t port) {
    Fd rx = socket_in(to_ns, SOCK_DGRAM);
    Fd tx = socket_in(from_ns, SOCK_DGRAM);
    // Asks for 8 MiB so that a receiver thread scheduled late does not drop packets that would
    // then look like link loss. The kernel may grant less.
    int big = 8 << 20;
    setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (!bind_to(rx, to_ip, port) || !connect_to(tx, to_ip, port)) {
        ADD_FAILURE() << "flood sockets: " << std::strerror(errno);
        return 0;
    }
    constexpr size_t kPayload = 1472;  // + 28 B of IP/UDP headers = 1500
    std::atomic<bool> sending{true};
    // Written only by the receiver thread and read here only after the join, so these need no
    // lock.
    int64_t count = 0;
    Clock::time_point first{}, last{};
    std::thread receiver([&] {
        char buf[2048];
        auto quiet_since = Clock::now();
        // Continues after sending ends until 800 ms pass without a packet, so what is still queued
        // or delayed in the link gets counted.
        while (sending || Clock::now() - quiet_since < 800ms) {
            pollfd p{rx.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            while (::recv(rx.get(), buf, sizeof buf, MSG_DONTWAIT) == ssize_t(kPayload)) {
                auto now = Clock::now();
                if (count++ == 0) first = now;
                last = now;
                quiet_since = now;
            }
        }
    });
    std::vector<char> payload(kPayload, 'x');
    // 15 Mbit/s offered makes 1250 packets per second, 7.5 Mbit/s makes 625.
    const double pps = offered_mbit * 1e6 / (1500 * 8);
    auto start = Clock::now();
    int64_t sent = 0;
    while (Clock::now() - start < duration) {
        // Sends whatever the elapsed time calls for, so an overlong sleep is followed by a small
        // burst and the average rate holds.
        auto due = int64_t(seconds(Clock::now() - start) * pps);
        for (; sent < due; ++sent) (void)::send(tx.get(), payload.data(), payload.size(), 0);
        std::this_thread::sleep_for(500us);
    }
    sending = false;
    receiver.join();
    if (count < 2) return 0;
    // The first packet only starts the clock, so count - 1 packets fill the interval: 1251 packets
    // over 1.5 s give 1250 * 12000 bits / 1.5 s = 10 Mbit/s. Lost packets lower the count but not
    // the time.
    return double(count - 1) * 1500 * 8 / seconds(last - first) / 1e6;
}

struct TcpStats {
    double goodput_mbit = 0;
    double seconds = 0;
    std::string cc;
};

// Ground sends `bytes` to the cabin over TCP. Timed from connect() to the last
// byte: bytes held back behind a lost segment are all in by the end, so the
// figure cannot exceed what the link carried.
TcpStats tcp_bulk(const std::string& cabin, const std::string& ground, int64_t bytes) {
    TcpStats st;
    Fd listener = socket_in(cabin, SOCK_STREAM);
    if (!bind_to(listener, kCabinAddr, 7003) || ::listen(listener.get(), 1) != 0) {
        ADD_FAILURE() << "listen: " << std::strerror(errno);
        return st;
    }
    Fd tx = socket_in(ground, SOCK_STREAM);
    // Stated explicitly: the namespace default might change under us.
    const char cc[] = "bbr";
    setsockopt(tx.get(), IPPROTO_TCP, TCP_CONGESTION, cc, sizeof cc - 1);
    // Reads the algorithm back, because the request can fail and leave the socket on its default.
    // The result line then names the one really in use.
    char got[32] = {};
    socklen_t got_len = sizeof got;
    getsockopt(tx.get(), IPPROTO_TCP, TCP_CONGESTION, got, &got_len);
    st.cc = got;

    int64_t received = 0;
    Clock::time_point last{};
    std::thread receiver([&] {
        Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // After a failed connect the main thread shuts the listener down, which makes accept
        // return an error here and lets the join finish.
        if (!conn.valid()) return;
        // Ends the receive loop if the transfer stalls for 15 s, so the join cannot wait forever.
        timeval tv{15, 0};
        setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<char> buf(1 << 16);
        ssize_t n;
        while ((n = ::recv(conn.get(), buf.data(), buf.size(), 0)) > 0) {
            received += n;
            last = Clock::now();
        }
    });
    if (!connect_to(tx, kCabinAddr, 7003)) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        ::shutdown(listener.get(), SHUT_RDWR);
        receiver.join();
        return st;
    }
    // Starts once connect has returned, so the handshake is not part of the measured time.
    auto start = Clock::now();
    // A send blocked on a full buffer returns after 200 ms, so the loop below gets to check its 15
    // s limit. The failed call adds nothing to sent and is simply repeated.
    timeval tv{0, 200'000};
    setsockopt(tx.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<char> chunk(1 << 16, 'y');
    int64_t sent = 0;
    while (sent < bytes && Clock::now() - start < 15s) {
        ssize_t n = ::send(tx.get(), chunk.data(), size_t(std::min<int64_t>(bytes - sent, int64_t(chunk.size()))),
                           MSG_NOSIGNAL);
        if (n > 0) sent += n;
    }
    ::shutdown(tx.get(), SHUT_WR);
    // The half-close above lets the receiver see the end of the stream after the last byte. Only
    // after this join may received and last be read.
    receiver.join();
    EXPECT_EQ(received, bytes) << "TCP transfer incomplete";
    if (received > 0 && last > start) {
        st.seconds = seconds(last - start);
        st.goodput_mbit = double(received) * 8 / st.seconds / 1e6;
    }
    return st;
}

}  // namespace

TEST(LinkemLive, MeasuredLinkMatchesTheProfile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
    const std::string bin = linkem_bin();
    ASSERT_EQ(access(bin.c_str(), X_OK), 0) << "linkem not built at " << bin;

    LinkemRun run;
    // The process id keeps concurrent runs from sharing namespace names.
    run.cabin = "lkc" + std::to_string(getpid());
    run.ground = "lkg" + std::to_string(getpid());
    run.log_path = support::make_temp_dir() + "/linkem.log";
    auto fmt = [](double v) { return std::to_string(v); };
    run.proc = std::make_unique<support::ChildProcess>(
        std::vector<std::string>{bin, "up", "--cabin", run.cabin, "--ground", run.ground, "--rtt-ms", fmt(kRttMs),
                                 "--loss", fmt(kLoss), "--down-mbit", fmt(kDownMbit), "--up-mbit", fmt(kUpMbit),
                                 "--seed", "20240607"},
        run.log_path);
    // The sockets used below are created inside both namespaces, so nothing may start before
    // linkem reports that it is ready.
    ASSERT_TRUE(run.proc->wait_for_log("linkem: ready", 15000ms)) << run.proc->log();

    // RTT and round-trip loss (each direction loses independently).
    auto echo = udp_echo(run.cabin, run.ground, 500, 4ms);
    double rt_loss = 1.0 - double(echo.received) / echo.sent;
    // A probe survives only if both directions pass it: 1 - 0.98 * 0.98 = 0.0396, about 20 of 500.
    // The wide limits below accept 5 to 43 lost probes, since so small a sample varies a lot.
    double expected_loss = 1.0 - (1.0 - kLoss) * (1.0 - kLoss);
    std::printf("linkem live: RTT min %.2f median %.2f max %.2f ms; echo loss %.2f %% (expected %.2f %%) of %d\n",
                echo.min_ms, echo.median_ms, echo.max_ms, rt_loss * 100, expected_loss * 100, echo.sent);
    EXPECT_EQ(echo.sent, 500);
    EXPECT_GE(echo.min_ms, kRttMs - 0.5) << "delay shorter than configured";
    EXPECT_LE(echo.median_ms, kRttMs + 10);
    EXPECT_GT(rt_loss, expected_loss / 4);
    EXPECT_LT(rt_loss, expected_loss * 2.2);

    // Serialisation rate, offered 1.5 times what fits; lost packets had their slot.
    double down = udp_flood(run.ground, kCabinAddr, run.cabin, kDownMbit * 1.5, 1500ms, 7002);
    double up = udp_flood(run.cabin, kGroundAddr, run.ground, kUpMbit * 1.5, 1500ms, 7004);
    std::printf("linkem live: UDP down %.3f Mbit/s, up %.3f Mbit/s (expected %.3f / %.3f after loss)\n", down, up,
                kDownMbit * (1 - kLoss), kUpMbit * (1 - kLoss));
    // Expects 9.8 Mbit/s within 0.5 down, and 4.9 within 0.25 up.
    EXPECT_NEAR(down, kDownMbit * (1 - kLoss), kDownMbit * 0.05);
    EXPECT_NEAR(up, kUpMbit * (1 - kLoss), kUpMbit * 0.05);

    // TCP cannot beat the link's payload rate; a loss-tolerant sender gets close.
    auto tcp = tcp_bulk(run.cabin, run.ground, 3'000'000);
    // Of each 1500 B packet, 1448 B are payload once 20 B of IP header, 20 B of TCP header and 12
    // B of timestamp option are taken off. That gives about 9.65 Mbit/s, so the checks accept
    // roughly 4.83 to 9.85.
    double ceiling = kDownMbit * 1448.0 / 1500.0;
    std::printf("linkem live: TCP down (%s) %.3f Mbit/s over %.2f s, ceiling %.3f\n", tcp.cc.c_str(), tcp.goodput_mbit,
                tcp.seconds, ceiling);
    EXPECT_LE(tcp.goodput_mbit, ceiling * 1.02);
    EXPECT_GE(tcp.goodput_mbit, ceiling * 0.5);

    // Stopped here rather than left to the destructor, so that the exit code can be checked and
    // the log is read only after linkem has written its closing lines for both directions.
    run.proc->signal(SIGINT);
    EXPECT_EQ(run.proc->wait(5000ms), 0) << run.proc->log();
    auto log = run.proc->log();
    EXPECT_NE(log.find("seed 20240607"), std::string::npos) << log;
    EXPECT_NE(log.find("linkem: down: in "), std::string::npos) << log;
    EXPECT_NE(log.find("linkem: up: in "), std::string::npos) << log;
    std::printf("%s", log.c_str());
}
