/*
 * Forwards TCP connections to a target port while recording what each client sent. One thread
 * accepts, and each accepted connection gets a Link and two pump threads, one per direction. The
 * tap's mutex guards the lists of links and threads, while each Link has its own mutex for its
 * recorded bytes; where both are needed, the tap's is taken first.
 */
#include "support/tcp_tap.h"

#include "support/loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


namespace corvane::testing {

// Shared by the link list and both pumps. The descriptors close only when the last holder lets go,
// so cutting a link cannot act on a reused descriptor number.
struct TcpTap::Link {
    int client_fd = -1;
    int server_fd = -1;
    std::mutex m;
    std::string from_client;
    ~Link() {
        if (client_fd >= 0) ::close(client_fd);
        if (server_fd >= 0) ::close(server_fd);
    }
};


TcpTap::TcpTap(uint16_t target_port) : target_port_(target_port) {
    listen_fd_ = listen_loopback(port_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpTap::~TcpTap() {
    // The acceptor is joined first so that neither list can grow any more; shutting the sockets
    // down then wakes pumps blocked in recv.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(m_);
        for (auto& l : links_) {
            ::shutdown(l->client_fd, SHUT_RDWR);
            ::shutdown(l->server_fd, SHUT_RDWR);
        }
    }
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
}

void TcpTap::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int s = connect_loopback(target_port_);
        // A client whose target connection fails gets no entry, so indexes count forwarded
        // connections only.
        if (s < 0) {
            ::close(c);
            continue;
        }
        auto link = std::make_shared<Link>();
        link->client_fd = c;
        link->server_fd = s;
        std::lock_guard lock(m_);
        links_.push_back(link);
        threads_.emplace_back([this, link] { pump(link, true); });
        threads_.emplace_back([this, link] { pump(link, false); });
    }
}

void TcpTap::pump(std::shared_ptr<Link> link, bool from_client) {
    int in = from_client ? link->client_fd : link->server_fd;
    int out = from_client ? link->server_fd : link->client_fd;
    char buf[65536];
    while (true) {
        ssize_t n = ::recv(in, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (from_client) {
            // Recorded before it is forwarded, so whatever the target has received is already
            // visible in client_bytes().
            std::lock_guard lock(link->m);
            link->from_client.append(buf, size_t(n));
        }
        ssize_t off = 0;
        while (off < n) {
            ssize_t w = ::send(out, buf + off, size_t(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
        }
        if (off < n) break;
    }
    ::shutdown(out, SHUT_WR);
}

std::vector<std::string> TcpTap::client_bytes() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (auto& l : links_) {
        std::lock_guard ll(l->m);
        out.push_back(l->from_client);
    }
    return out;
}

size_t TcpTap::connections() const {
    std::lock_guard lock(m_);
    return links_.size();
}

void TcpTap::cut(size_t i) {
    std::lock_guard lock(m_);
    if (i >= links_.size()) return;
    ::shutdown(links_[i]->client_fd, SHUT_RDWR);
    ::shutdown(links_[i]->server_fd, SHUT_RDWR);
}

}  // namespace corvane::testing
