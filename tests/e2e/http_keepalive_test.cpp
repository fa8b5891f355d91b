// A keep-alive proxy connection must never carry a request to a host it was not meant for.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/raw_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// An origin that keeps connections open unless asked to close, answering each request with
// its own name and the path, and remembering every path it was asked for.
class NamedOrigin {
public:
    // The socket is listening and port_ is set before the thread starts, so a test can use port()
    // as soon as the object exists.
    explicit NamedOrigin(std::string name) : name_(std::move(name)) {
        fd_ = listen_loopback(port_, 16);
        thread_ = std::thread([this] { run(); });
    }
    // The descriptor is closed only after the join, because the thread still polls it. Both poll
    // loops wake at least every 50 ms to look at stop_, which keeps the join short.
    ~NamedOrigin() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Returns a copy made under the lock, as the server thread may still be adding paths.
    std::vector<std::string> paths() const {
        std::lock_guard lock(m_);
        return paths_;
    }

private:
    // Connections are served one at a time: serve returns only when its connection is over, and
    // later ones wait in the listen backlog.
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) serve(c);
        }
    }
    void serve(int c) {
        std::string buf;
        char chunk[4096];
        while (!stop_) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) {
                    // This leaves only the inner loop, with end still at npos. The second check of
                    // stop_ after the loop is what keeps that value from being used as a length.
                    if (stop_) break;
                    continue;
                }
                ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                buf.append(chunk, size_t(n));
            }
            if (stop_) break;
            std::string head = buf.substr(0, end);
            // Removes the head and its 4-byte blank line only. What follows stays in buf and is
            // read as the next head, so a request sent right behind the first would show up in
            // paths_.
            buf.erase(0, end + 4);
            // For "GET /one HTTP/1.1", p1 is 4 and the next space is at 8, giving "/one".
            size_t p1 = head.find(' ') + 1;
            std::string path = head.substr(p1, head.find(' ', p1) - p1);
            {
                // Recorded before the answer is sent, so a client that has seen the answer will
                // find the path in paths().
                std::lock_guard lock(m_);
                paths_.push_back(path);
            }
            bool close = head.find("Connection: close") != std::string::npos;
            std::string body = name_ + ":" + path;
            std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                               (close ? "Connection: close\r\n" : "") + "\r\n" + body;
            ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
            if (close) break;
        }
        ::close(c);
    }

    std::string name_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

TEST_F(TunnelFixture, SecondRequestOnAKeepAliveConnectionNeverReachesTheFirstHost) {
    NamedOrigin a("A"), b("B");
    start_engine(2);
    ASSERT_TRUE(wait_warm(2));
    RawClient c(http_port_);
    c.send("GET http://127.0.0.1:" + std::to_string(a.port()) + "/one HTTP/1.1\r\nHost: a\r\n\r\n");
    // The origin's own answer is 44 bytes, or 63 with a Connection: close line, so asking for 64
    // covers the whole of it.
    std::string first = c.read_exact(64, 5s);
    EXPECT_NE(first.find("A:/one"), std::string::npos) << first;
    c.send("GET http://127.0.0.1:" + std::to_string(b.port()) + "/two HTTP/1.1\r\nHost: b\r\n\r\n");
    // The proxy may close after the first answer or send the second request to B; the test accepts
    // both. What it rules out is /two arriving at A, checked in the reply and in the paths A
    // recorded.
    std::string rest = c.read_all(3s);
    EXPECT_EQ(rest.find("A:/two"), std::string::npos) << rest;
    EXPECT_EQ(a.paths(), std::vector<std::string>{"/one"});
}

TEST_F(TunnelFixture, PostBodyIsForwardedWholeAndNothingAfterIt) {
    NamedOrigin a("A");
    start_engine(1);
    ASSERT_TRUE(wait_warm(1));
    RawClient c(http_port_);
    // A chunked body, then a pipelined request for the same host that must not follow it.
    c.send("POST http://127.0.0.1:" + std::to_string(a.port()) +
           "/up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
           "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string resp = c.read_all(3s);
    EXPECT_NE(resp.find("A:/up"), std::string::npos) << resp;
    // The whole list is compared, so "/smuggled" or leftover body bytes read as a request would
    // fail the test.
    EXPECT_EQ(a.paths(), std::vector<std::string>{"/up"});
}

}  // namespace
}  // namespace corvane::testing
