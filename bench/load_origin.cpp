#include "load_origin.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "support/loopback.h"

namespace corvane::bench {

namespace {

// Event tags: the low bit marks a duplex connection; listeners and the wake-up use tags
// that no descriptor shifted left can take.
constexpr uint64_t kWakeTag = ~uint64_t(0);
constexpr uint64_t kDuplexListenerTag = ~uint64_t(0) - 1;
constexpr uint64_t kSinkListenerTag = ~uint64_t(0) - 2;

// Per direction and connection (the system doubles it for its bookkeeping).
constexpr int kSocketBuffer = 32 * 1024;

uint64_t conn_tag(int fd, bool duplex) { return (uint64_t(fd) << 1) | (duplex ? 1 : 0); }

// Pseudo-random bytes, so that no layer gets to compress them.
std::vector<char> noise(size_t n) {
    std::vector<char> out(n);
    uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return out;
}

}  // namespace

LoadOrigin::LoadOrigin() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    duplex_listener_ = testing::listen_loopback(duplex_port_, 4096);
    sink_listener_ = testing::listen_loopback(sink_port_, 4096);
    // Ten thousand connections with the system's default buffers would put the host's TCP
    // memory past its pressure limit; accepted sockets inherit these.
    for (int fd : {duplex_listener_, sink_listener_}) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    auto watch = [this](int fd, uint64_t tag) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    };
    watch(wake_, kWakeTag);
    watch(duplex_listener_, kDuplexListenerTag);
    watch(sink_listener_, kSinkListenerTag);
    thread_ = std::thread([this] { run(); });
}

LoadOrigin::~LoadOrigin() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(duplex_listener_);
    ::close(sink_listener_);
    ::close(wake_);
    ::close(epoll_);  // connections still open close with the process
}

void LoadOrigin::accept_all(int listener, bool duplex) {
    while (true) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (duplex ? uint32_t(EPOLLOUT) : 0u);
        ev.data.u64 = conn_tag(fd, duplex);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        connections_.fetch_add(1, std::memory_order_relaxed);
    }
}

void LoadOrigin::run() {
    const std::vector<char> out = noise(64 * 1024);
    std::vector<char> in(256 * 1024);
    std::vector<epoll_event> events(512);
    while (true) {
        int n = ::epoll_wait(epoll_, events.data(), int(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) return;
            if (tag == kDuplexListenerTag || tag == kSinkListenerTag) {
                accept_all(tag == kDuplexListenerTag ? duplex_listener_ : sink_listener_,
                           tag == kDuplexListenerTag);
                continue;
            }
            int fd = int(tag >> 1);
            bool closed = (events[i].events & (EPOLLERR | EPOLLHUP)) != 0;
            // Edge-triggered: drain what is there, fill what has room.
            if (!closed && (events[i].events & (EPOLLIN | EPOLLRDHUP))) {
                while (true) {
                    ssize_t r = ::recv(fd, in.data(), in.size(), 0);
                    if (r > 0) continue;
                    if (r == 0 || errno != EAGAIN) closed = true;
                    break;
                }
            }
            if (!closed && (tag & 1) && (events[i].events & EPOLLOUT)) {
                while (true) {
                    ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                    if (w > 0) continue;
                    if (errno != EAGAIN) closed = true;
                    break;
                }
            }
            if (closed) {
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                connections_.fetch_sub(1, std::memory_order_relaxed);
            }
        }
    }
}

}  // namespace corvane::bench
