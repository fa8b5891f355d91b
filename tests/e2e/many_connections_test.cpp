// More connections at once than the relay allows streams per session: each one is either
// served or refused with a SOCKS5 failure, never answered "succeeded" and then closed empty.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <string>
#include <vector>

#include "support/engine_fixture.h"
#include "support/loopback.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 5000;

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Echoes every byte back and closes when the peer does; one thread, one epoll set. It holds
// its first answers until `hold_until` connections have arrived (or arrivals stop for 3 s), so
// that many streams are open at the relay at the same moment.
class EchoTarget {
public:
    explicit EchoTarget(size_t hold_until) : hold_until_(hold_until) {
        listen_fd_ = listen_loopback(port_, 4096);
        set_nonblocking(listen_fd_);
        ep_ = ::epoll_create1(0);
        add(listen_fd_);
        thread_ = std::thread([this] { loop(); });
    }
    ~EchoTarget() {
        stop_ = true;
        thread_.join();
        for (int fd : open_) ::close(fd);
        ::close(listen_fd_);
        ::close(ep_);
    }
    uint16_t port() const { return port_; }

private:
    void add(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    void loop() {
        epoll_event evs[256];
        char buf[4096];
        auto last_accept = std::chrono::steady_clock::now();
        while (!stop_) {
            int n = ::epoll_wait(ep_, evs, 256, 50);
            if (!released_ && (open_.size() >= hold_until_ || std::chrono::steady_clock::now() - last_accept > 3s)) {
                released_ = true;
                for (auto& [fd, bytes] : held_) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                held_.clear();
            }
            for (int i = 0; i < n; ++i) {
                int fd = evs[i].data.fd;
                if (fd == listen_fd_) {
                    for (int c; (c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                        add(c);
                        open_.push_back(c);
                        last_accept = std::chrono::steady_clock::now();
                    }
                    continue;
                }
                ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r > 0 && !released_) {
                    held_[fd].append(buf, size_t(r));
                } else if (r > 0) {
                    (void)::send(fd, buf, size_t(r), MSG_NOSIGNAL);  // a few bytes: the buffer has room
                } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
                    ::shutdown(fd, SHUT_RDWR);
                }
            }
        }
    }
    const size_t hold_until_;
    int listen_fd_ = -1, ep_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    bool released_ = false;
    std::vector<int> open_;
    std::unordered_map<int, std::string> held_;
    std::thread thread_;
};

// Outcome of one SOCKS5 connection that sends its request and one byte in a single write.
enum class Outcome { Pending, Served, Refused, SilentlyEmpty };

struct Tally {
    int served = 0, refused = 0, empty = 0, pending = 0;
    std::string not_opened;  // why a connection could not even be opened, if one could not
};

// Opens every connection as fast as it can, reading each until it has the method selection, the
// reply and the echoed byte (13 bytes), a failure reply, or its end.
Tally run_connections(uint16_t socks_port, uint16_t target_port, std::chrono::seconds limit) {
    const uint8_t request[] = {5, 1, 0,                     // greeting: no authentication
                               5, 1, 0, 1, 127, 0, 0, 1,    // CONNECT 127.0.0.1
                               uint8_t(target_port >> 8), uint8_t(target_port & 0xff), 'x'};
    int ep = ::epoll_create1(0);
    struct Conn {
        int fd = -1;
        std::string got;
        Outcome outcome = Outcome::Pending;
    };
    // By index, not by descriptor: a finished connection's descriptor is soon reused.
    std::vector<Conn> conns;
    conns.reserve(kConnections);
    size_t done = 0;
    auto finish = [&](Conn& c, Outcome o) {
        c.outcome = o;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        ++done;
    };
    // Reads what has arrived, as a program would while it opens more connections.
    auto pump = [&](int wait_ms) {
        epoll_event evs[256];
        int n = ::epoll_wait(ep, evs, 256, wait_ms);
        for (int i = 0; i < n; ++i) {
            Conn& c = conns[evs[i].data.u32];
            char buf[64];
            ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (r > 0) c.got.append(buf, size_t(r));
            bool replied = c.got.size() >= 12;
            bool succeeded = replied && c.got[3] == 0;
            if (replied && !succeeded)
                finish(c, Outcome::Refused);
            else if (c.got.size() >= 13)
                finish(c, c.got[12] == 'x' ? Outcome::Served : Outcome::SilentlyEmpty);
            else if (r <= 0)
                finish(c, succeeded ? Outcome::SilentlyEmpty : Outcome::Refused);
        }
    };
    std::string not_opened;
    for (int i = 0; i < kConnections; ++i) {
        int fd = connect_loopback(socks_port);
        if (fd < 0) {
            not_opened = "connection " + std::to_string(i) + ": connect: " + std::strerror(errno);
            break;
        }
        set_nonblocking(fd);
        if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
            not_opened = "connection " + std::to_string(i) + ": send: " + std::strerror(errno);
            ::close(fd);
            break;
        }
        conns.push_back(Conn{fd, {}, Outcome::Pending});
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = uint32_t(conns.size() - 1);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        if (i % 64 == 63) pump(0);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (done < conns.size() && std::chrono::steady_clock::now() < deadline) pump(100);
    Tally t;
    t.not_opened = not_opened;
    for (Conn& c : conns) {
        switch (c.outcome) {
        case Outcome::Served: ++t.served; break;
        case Outcome::Refused: ++t.refused; break;
        case Outcome::SilentlyEmpty: ++t.empty; break;
        case Outcome::Pending:
            ++t.pending;
            ::close(c.fd);
            break;
        }
    }
    ::close(ep);
    return t;
}

class ManyConnections : public TunnelFixture {};

TEST_F(ManyConnections, FiveThousandAtOnceAreAllServedWithinTheRelaysStreamLimit) {
    // Client, engine and target ends of every connection live in this process.
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_cur < rlim_t(3 * kConnections + 500))
        GTEST_SKIP() << "needs " << 3 * kConnections + 500 << " descriptors; the hard limit is " << nofile.rlim_max;

    EchoTarget target(3500);  // close to the engine's share of the relay's 4,096 streams per session
    start_engine(4);
    ASSERT_TRUE(wait_warm(4));
    Tally t = run_connections(socks_port_, target.port(), 90s);
    EXPECT_EQ(t.not_opened, "");
    EXPECT_EQ(t.empty, 0) << "answered success, then closed without data";
    EXPECT_EQ(t.refused, 0);
    EXPECT_EQ(t.pending, 0);
    EXPECT_EQ(t.served, kConnections);
}

}  // namespace
}  // namespace corvane::testing
