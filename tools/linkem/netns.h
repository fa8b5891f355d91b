// Named network namespaces (as `ip netns` keeps them) and TUN devices inside them.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::linkem {

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Runs `ip` with a fixed argument vector; the error carries ip's own message.
Result<Unit> run_ip(const std::vector<std::string>& args);

std::string netns_path(const std::string& name);
bool netns_exists(const std::string& name);
Result<bool> ensure_netns(const std::string& name);  // true if it had to be created
Result<bool> delete_netns(const std::string& name);  // true if it existed

// Runs fn with the calling thread inside the named namespace, then returns it
// to the namespace it was in. Sockets and devices made inside stay there.
Result<Unit> in_netns(const std::string& name, const std::function<Result<Unit>()>& fn);

// Creates (non-persistent, so it vanishes with us) or attaches TUN `device`
// inside namespace `ns`: IFF_TUN | IFF_NO_PI, non-blocking.
Result<Fd> open_tun_in(const std::string& ns, const std::string& device);

// lo up; `device` up with local address and a /32 route to the peer.
Result<Unit> configure_tun(const std::string& ns, const std::string& device, const std::string& local,
                           const std::string& peer);

// The namespace's default TCP congestion control ("?" if unreadable).
std::string tcp_congestion_control(const std::string& ns);

}  // namespace corvane::linkem
