#include "support/udp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <queue>
#include <string>
#include <vector>

namespace corvane::testing {

namespace {
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

struct Pending {
    std::chrono::steady_clock::time_point due;
    int fd;
    sockaddr_in to;
    std::string data;
    bool operator>(const Pending& o) const { return due > o.due; }
};
}  // namespace

UdpDelayForwarder::UdpDelayForwarder(uint16_t listen_port, uint16_t target_port)
    : port_(listen_port), target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(listen_port);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { run(); });
}

UdpDelayForwarder::~UdpDelayForwarder() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

void UdpDelayForwarder::run() {
    // One upstream socket per client address, so the relay sees distinct peers.
    std::map<uint16_t, int> upstream_by_client;
    std::map<int, sockaddr_in> client_by_upstream;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue;
    char buf[65536];
    while (!stop_) {
        auto now = std::chrono::steady_clock::now();
        while (!queue.empty() && queue.top().due <= now) {
            const Pending& p = queue.top();
            ::sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
            queue.pop();
        }
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (auto& [fd, client] : client_by_upstream) fds.push_back({fd, POLLIN, 0});
        int wait_ms = 5;
        ::poll(fds.data(), fds.size(), wait_ms);
        auto delay = std::chrono::milliseconds(delay_ms_.load());
        now = std::chrono::steady_clock::now();
        for (const pollfd& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(p.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            if (p.fd == listen_fd_) {
                int& up = upstream_by_client[from.sin_port];
                if (up == 0) {
                    up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    client_by_upstream[up] = from;
                }
                queue.push({now + delay, up, loopback(target_port_), std::string(buf, size_t(n))});
            } else {
                queue.push({now + delay, listen_fd_, client_by_upstream[p.fd], std::string(buf, size_t(n))});
            }
        }
    }
    for (auto& [fd, client] : client_by_upstream) ::close(fd);
}

}  // namespace corvane::testing
