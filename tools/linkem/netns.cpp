/*
 * Changes network namespaces in two ways: by running the ip command, and by moving the calling
 * thread into a namespace for work that needs a descriptor or that namespace's view of /proc.
 * run_ip serves the first way and in_netns the second. A namespace has to exist before
 * open_tun_in, and the returned descriptor has to stay open through configure_tun and beyond,
 * because the device goes away with it. Failures come back as a Result, except a failed return to
 * the home namespace, which ends the process.
 */
#include "linkem/netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvane::linkem {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Without the self-assignment check, a self-move would close the descriptor and then keep its
// stale number.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

// Reads errno, so it has to be called straight after the call that failed.
static Error io_error(const std::string& what) {
    return make_error(ErrorCategory::Io, what + ": " + std::strerror(errno));
}

Result<Unit> run_ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers refer into the strings of argv, which must not be changed or resized until the
    // spawn is done.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int pipefd[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except for the copies that dup2 places on
    // stdout and stderr, which do not inherit the flag.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return io_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "ip", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);

    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) and not
    // io_error.
    if (rc != 0) {
        ::close(pipefd[0]);
        return make_error(ErrorCategory::Io, "cannot run '" + command + "': " + std::strerror(rc) +
                                                 " (is iproute2 installed?)");
    }
    std::string output;
    char buf[4096];
    ssize_t n;
    // Reads to end of file before waiting, since a child with much output would block on a full
    // pipe and never exit. End of file arrives only because the parent closed its own write end
    // above.
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) output.append(buf, size_t(n));
    ::close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure too, not just a non-zero exit status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
        return make_error(ErrorCategory::Io, "'" + command + "' failed: " + (output.empty() ? "no message" : output));
    }
    return Unit{};
}

std::string netns_path(const std::string& name) { return "/var/run/netns/" + name; }

bool netns_exists(const std::string& name) {
    struct stat st{};
    return ::stat(netns_path(name).c_str(), &st) == 0;
}

Result<bool> ensure_netns(const std::string& name) {
    if (netns_exists(name)) return false;
    if (auto r = run_ip({"netns", "add", name}); !r) return r.error();
    return true;
}

Result<bool> delete_netns(const std::string& name) {
    if (!netns_exists(name)) return false;
    if (auto r = run_ip({"netns", "delete", name}); !r) return r.error();
    return true;
}

Result<Unit> in_netns(const std::string& name, const std::function<Result<Unit>()>& fn) {
    // setns moves only the calling thread, so the way home is taken from thread-self; /proc/self
    // would describe the main thread. It must be opened before the switch.
    Fd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!home.valid()) return io_error("open /proc/thread-self/ns/net");
    Fd target(::open(netns_path(name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!target.valid()) return io_error("open namespace " + netns_path(name));
    if (::setns(target.get(), CLONE_NEWNET) != 0) return io_error("setns into " + name);
    // The result is held until the thread is back home. fn should report failure by returning it,
    // since an exception would skip the second setns.
    Result<Unit> r = fn();
    if (::setns(home.get(), CLONE_NEWNET) != 0) {
        // Carrying on in the wrong namespace would corrupt every later step.
        auto e = io_error("setns back from " + name);
        std::fprintf(stderr, "linkem: fatal: %s\n", e.message.c_str());
        std::abort();
    }
    return r;
}

Result<Fd> open_tun_in(const std::string& ns, const std::string& device) {
    Fd tun;
    // A TUN descriptor belongs to the namespace its thread was in when it opened the device file,
    // and it stays usable after the thread has left.
    auto r = in_netns(ns, [&]() -> Result<Unit> {
        Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return io_error("open /dev/net/tun");
        ifreq ifr{};
        // IFF_NO_PI drops the 4-byte header, so each read or write carries one bare IP packet.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        // ifr starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
        // null-terminated.
        std::strncpy(ifr.ifr_name, device.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
            if (errno == EBUSY)
                return make_error(ErrorCategory::Io, "TUN " + device + " in namespace " + ns +
                                                         " is busy: is another linkem running on it?");
            return io_error("TUNSETIFF " + device + " in namespace " + ns);
        }
        tun = std::move(fd);
        return Unit{};
    });
    if (!r) return r.error();
    return tun;
}

Result<Unit> configure_tun(const std::string& ns, const std::string& device, const std::string& local,
                           const std::string& peer) {
    // The steps run in order and stop at the first failure. "replace" rather than "add" lets the
    // address step succeed when the address is already set.
    const std::vector<std::vector<std::string>> steps = {
        {"-n", ns, "link", "set", "lo", "up"},
        {"-n", ns, "addr", "replace", local + "/32", "peer", peer + "/32", "dev", device},
        {"-n", ns, "link", "set", device, "up"},
    };
    for (const auto& s : steps)
        if (auto r = run_ip(s); !r) return r;
    return Unit{};
}

std::string tcp_congestion_control(const std::string& ns) {
    std::string cc = "?";
    (void)in_netns(ns, [&]() -> Result<Unit> {
        // /proc/sys/net shows the settings of the namespace the opening thread is in, hence
        // in_netns. A failure at any step leaves cc as "?", as the value is only used for display.
        Fd fd(::open("/proc/sys/net/ipv4/tcp_congestion_control", O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return Unit{};
        char buf[64];
        ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
        if (n > 0) {
            cc.assign(buf, size_t(n));
            while (!cc.empty() && cc.back() == '\n') cc.pop_back();
        }
        return Unit{};
    });
    return cc;
}

}  // namespace corvane::linkem
