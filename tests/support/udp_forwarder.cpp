/*
 * Relays UDP datagrams between clients and one target, holding each for a configurable time. A
 * single thread does all the work: it sends what is due, waits briefly for input, passes each
 * arrival through the filter and queues the result with a due time. Only the delay and the stop
 * flag are shared with other threads, and both are atomic.
 */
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
    uint64_t seq;  // datagrams due at once leave in the order they came
    // With std::greater this puts the earliest due time on top of the queue, and the lowest seq
    // among equals.
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};
}  // namespace

UdpDelayForwarder::UdpDelayForwarder(uint16_t listen_port, uint16_t target_port, Filter filter)
    : port_(listen_port), target_port_(target_port), filter_(std::move(filter)) {
    listen_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(listen_port);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t alen = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &alen);
    // Reads back the port the kernel chose when listen_port was 0. This happens before the thread
    // starts.
    port_ = ntohs(a.sin_port);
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
    // Gives the way back: a reply arriving on an upstream socket goes to the client stored here.
    std::map<int, sockaddr_in> client_by_upstream;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue;
    char buf[65536];
    uint64_t seq = 0;
    while (!stop_) {
        auto now = std::chrono::steady_clock::now();
        while (!queue.empty() && queue.top().due <= now) {
            const Pending& p = queue.top();
            ::sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
            queue.pop();
        }
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (auto& [fd, client] : client_by_upstream) fds.push_back({fd, POLLIN, 0});
        // Bounds how late a due datagram leaves when no input wakes poll, and how long the
        // destructor waits for the loop to see the stop flag.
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
            bool to_server = p.fd == listen_fd_;
            std::string datagram(buf, size_t(n));
            std::vector<std::string> out;
            // A kept datagram goes in front of the filter's extras; a dropped one leaves only the
            // extras.
            if (!filter_ || filter_(to_server, datagram, out)) out.insert(out.begin(), std::move(datagram));
            int fd = listen_fd_;
            sockaddr_in to{};
            if (to_server) {
                int& up = upstream_by_client[from.sin_port];
                // The map's operator[] creates a missing entry as 0, which here means that no
                // socket has been opened for this client port yet.
                if (up == 0) {
                    up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    client_by_upstream[up] = from;
                }
                fd = up;
                to = loopback(target_port_);
            } else {
                to = client_by_upstream[p.fd];
            }
            // The delay is fixed on arrival. After a drop from 50 ms to 10 ms, a datagram arriving
            // at 20 ms is due at 30 ms and overtakes one that arrived at 0 ms and is due at 50 ms.
            for (auto& d : out) queue.push({now + delay, fd, to, std::move(d), seq++});
        }
    }
    for (auto& [fd, client] : client_by_upstream) ::close(fd);
}

}  // namespace corvane::testing
