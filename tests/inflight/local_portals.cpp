/*
 * Runs two kinds of loopback server on background threads, so a test can drive client code against
 * fixed, delayed, silent or trickling answers. PortalServer leaves HTTP to httplib and records
 * hits per path under its mutex. StallingServer works on raw sockets, with one accepting thread
 * and one thread per connection. Both are listening once constructed, and both destructors raise a
 * stop flag before joining, because the waits in the threads end early or time out to look at it.
 */
#include "inflight/local_portals.h"

#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::inflight::testing {

PortalServer::PortalServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

PortalServer::~PortalServer() {
    {
        // The flag changes under the mutex so that a handler which has just tested it cannot go to
        // sleep and miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_.stop();
    thread_.join();
}

void PortalServer::answer(const std::string& path, int status, std::string body, std::chrono::milliseconds delay,
                          const std::string& type) {
    server_.Get(path, [this, path, status, body, delay, type](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        bool found = false;
        // The increment sits inside the condition: it runs only for the matching path, and its
        // result is at least 2, so it also marks the path as found.
        for (auto& [p, n] : hits_) found = found || (p == path && ++n);
        if (!found) hits_.emplace_back(path, 1);
        // The hit is already counted here, so hits() sees a request that is still being delayed.
        // Waiting releases the mutex, which lets other handlers and hits() proceed.
        stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
        res.status = status;
        res.set_content(body, type.c_str());
    });
}

void PortalServer::redirect(const std::string& path, const std::string& location) {
    server_.Get(path, [location](const httplib::Request&, httplib::Response& res) { res.set_redirect(location); });
}

std::string PortalServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int PortalServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [p, n] : hits_)
        if (p == path) return n;
    return 0;
}

StallingServer::StallingServer(Mode mode) : mode_(mode) {
    listen_fd_ = corvane::testing::listen_loopback(port_, 64);
    thread_ = std::thread([this] { acceptLoop(); });
}

StallingServer::~StallingServer() {
    stopping_ = true;
    // The accepting thread must end first, since it is the one that appends to connections_.
    // Holding the mutex during the later joins is harmless because serve() never takes it.
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
}

std::string StallingServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void StallingServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void StallingServer::serve(int fd) {
    bool answering = false;
    auto next_byte = std::chrono::steady_clock::now();
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero means the client closed its side; a negative result, such as a reset, is
            // counted the same way.
            if (n <= 0) {
                ++closed_by_client_;
                break;
            }
            if (mode_ == Mode::Trickle && !answering) {
                answering = true;
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
                ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            }
        }
        if (answering && std::chrono::steady_clock::now() >= next_byte) {
            // Advancing from the previous deadline, not from now, keeps the average pace. If the
            // request arrives 250 ms after the connection, the deadlines at 0, 100 and 200 ms are
            // already due and three bytes go out on successive passes.
            next_byte += std::chrono::milliseconds(100);
            if (::send(fd, " ", 1, MSG_NOSIGNAL) <= 0) {
                ++closed_by_client_;
                break;
            }
        }
    }
    ::close(fd);
}

}  // namespace corvane::inflight::testing
