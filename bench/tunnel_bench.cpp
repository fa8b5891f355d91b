// End-to-end tunnel figures, each printed beside references from the same run:
//   bulk     1 GiB down/up: direct, our engine (striped TCP tier, 4 carriers; QUIC tier) + relay,
//            ss-local + ss-server
//   latency  SOCKS5 greeting -> success reply, and greeting -> first origin byte; each open
//            starts as the last one closes, or --latency-pause-us after it
//   memory   RSS with N idle proxied connections, per-connection increment; at the end every
//            connection must still echo one byte
// Each engine tier runs alone (engine and relay started for its row, stopped after it).
// The engine runs in this process; the origin and the client are re-executions of this
// binary (--origin / --client), so getrusage(RUSAGE_SELF) counts engine threads only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "client/lib/engine.h"
#include "client/base/log.h"
#include "../tests/quic/test_certs.h"

// Measures bulk transfer, stream-open latency and idle-connection memory for a list of System
// records and prints Markdown tables. main builds the list and the sections walk it: a TierScope
// brings an engine row up, an origin child answers on loopback, and a client child runs one mode
// and reports through a pipe. The parent combines that report with CPU or RSS readings into a row.
// g_engine must be filled before the first section, because tier_up reads it. The child roles
// branch off at the top of main, before any benchmark setup.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------- shared helpers

// 1 MiB of pseudo-random bytes; repeating it defeats deflate's 32 KiB window.
constexpr size_t kBlock = 1 << 20;
// The function-local static is built once, even when several origin threads ask together, and is
// then only read. The fixed seed gives the same bytes in each process and run, so rows are
// compared on equal data.
const std::vector<uint8_t>& random_block() {
    static const std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(kBlock);
        uint64_t s = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < kBlock; i += 8) {
            s += 0x9e3779b97f4a7c15ull;
            uint64_t z = s;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            z ^= z >> 31;
            std::memcpy(v.data() + i, &z, 8);
        }
        return v;
    }();
    return b;
}

// Carries on after short writes and interrupted calls. On false some of the bytes may already have
// gone out, so callers give up on the connection rather than retry.
bool write_all(int fd, const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

// End of file before n bytes counts as failure, the same as an error. With n of 0 it succeeds
// without touching the descriptor.
bool read_exact(int fd, void* p, size_t n) {
    auto* c = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t r = ::read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Small messages such as "P\n" leave at once instead of waiting for earlier data to be
    // acknowledged, which would show up in the latency figures.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel choose. The number is free only at this moment, so callers
    // start their listener on it straight away.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A completed connect proves there is a listener. The probe is closed without sending anything, so
// the server under test sees one empty connection.
bool wait_port(uint16_t port, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---------------------------------------------------------------- origin (child mode)
// One line per connection, then:  "D n" send n bytes | "U n" read n bytes, reply "K"
// | "P" reply "p", hold | "H" reply "h", echo.  Holding and echoing end at the peer's EOF.

void hold_until_eof(int fd) {
    char sink[256];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
}

// Runs on a detached thread and owns the descriptor, which travels inside the pointer value
// itself; each way out closes it.
void* origin_conn(void* arg) {
    int fd = int(reinterpret_cast<intptr_t>(arg));
    char buf[1 << 16];
    size_t have = 0;
    char* nl = nullptr;
    while (!nl) {
        // The command line may arrive in pieces, so reading goes on until a newline shows up. A
        // line that filled the whole buffer would make the next read ask for zero bytes, get 0 and
        // close the connection.
        ssize_t r = ::read(fd, buf + have, sizeof buf - have);
        if (r <= 0) {
            ::close(fd);
            return nullptr;
        }
        have += size_t(r);
        nl = static_cast<char*>(std::memchr(buf, '\n', have));
    }
    char cmd = buf[0];
    uint64_t n = std::strtoull(buf + 1, nullptr, 10);
    // Payload that arrived together with the command line. For "U 1000\n", which is 7 bytes, a
    // first read of 507 bytes leaves 500 here; if they were not counted, the upload loop would
    // wait for data already read.
    size_t extra = have - size_t(nl + 1 - buf);
    if (cmd == 'D') {
        const auto& blk = random_block();
        uint64_t sent = 0;
        while (sent < n) {
            // A piece ends at the nearest of three limits: the bytes still owed, the end of the
            // random block, or 256 KiB. Whole pieces therefore start at 0, 256, 512 and 768 KiB
            // and then wrap to the start of the block.
            size_t off = size_t(sent % kBlock);
            size_t len = size_t(std::min<uint64_t>({n - sent, kBlock - off, 256 * 1024}));
            if (!write_all(fd, blk.data() + off, len)) break;
            sent += len;
        }
        ::shutdown(fd, SHUT_WR);
        // The sending side is already shut, so the client can see the end of the data. Waiting for
        // its EOF lets the client close first.
        hold_until_eof(fd);
    } else if (cmd == 'U') {
        std::vector<char> sink(256 * 1024);
        uint64_t got = extra;
        while (got < n) {
            ssize_t r = ::read(fd, sink.data(), std::min<uint64_t>(sink.size(), n - got));
            if (r <= 0) break;
            got += uint64_t(r);
        }
        // Sent only once all n bytes have arrived, so the client's upload time covers delivery to
        // the origin and not just filling local socket buffers.
        if (got == n) write_all(fd, "K", 1);
        hold_until_eof(fd);
    } else if (cmd == 'P') {
        write_all(fd, "p", 1);
        hold_until_eof(fd);
    } else if (cmd == 'H') {
        write_all(fd, "h", 1);
        char b[256];
        ssize_t r;
        // The idle mode's closing check relies on this echo: a byte sent long after the "h" must
        // come back.
        while ((r = ::read(fd, b, sizeof b)) > 0)
            if (!write_all(fd, b, size_t(r))) break;
    }
    ::close(fd);
    return nullptr;
}

// Prints its port as the first line of standard output, or 0 when it cannot listen; start_origin
// reads that line. Port 0 as argument lets the kernel choose. The accept loop has no exit, so the
// parent ends this process with stop_child.
int origin_main(uint16_t port) {
    // Builds the block before the port is announced, so that the first download does not pay for
    // it.
    random_block();
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) {
        std::printf("0\n");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%u\n", unsigned(ntohs(a.sin_port)));
    // Standard output is a pipe here and thus buffered. Without the flush the port would stay in
    // this process and the parent would time out.
    std::fflush(stdout);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // There is one thread per connection, so stacks are kept small for runs with many idle ones.
    // origin_conn holds a 64 KiB buffer on its stack, which sets a floor for this number.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    while (true) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Running out of descriptors, for example, would make accept4 fail again at once; the
            // pause keeps this loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pthread_t t;
        // When no thread starts, nobody else owns the descriptor, so it is closed here.
        if (pthread_create(&t, &attr, origin_conn, reinterpret_cast<void*>(intptr_t(fd))) != 0) ::close(fd);
    }
}

// ---------------------------------------------------------------- client (child mode)

// Connects to the origin, through the SOCKS5 proxy when socks_port != 0. reply_secs gets
// the time from the greeting being written to the success reply being read.
int open_via(uint16_t socks_port, uint16_t origin_port, double* reply_secs, Clock::time_point* t_greet) {
    // Without a proxy the clock starts before connect(), so a direct row's first-byte time
    // includes the TCP handshake. Through a proxy it starts after the connection to the proxy
    // stands. reply_secs is left untouched on this path.
    if (socks_port == 0) {
        if (t_greet) *t_greet = Clock::now();
        return connect_loopback(origin_port);
    }
    int fd = connect_loopback(socks_port);
    if (fd < 0) return -1;
    auto t0 = Clock::now();
    if (t_greet) *t_greet = t0;
    // SOCKS5 version 5, one method offered, method 0: no authentication.
    const uint8_t greet[3] = {5, 1, 0};
    uint8_t sel[2];
    uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(origin_port >> 8), uint8_t(origin_port & 0xff)};
    uint8_t head[4];
    // The chain stops at the first failure, so the request is sent only after the proxy has
    // accepted method 0. A zero in head[1] is the success reply.
    bool ok = write_all(fd, greet, 3) && read_exact(fd, sel, 2) && sel[0] == 5 && sel[1] == 0 &&
              write_all(fd, req, sizeof req) && read_exact(fd, head, 4) && head[1] == 0;
    if (ok) {
        // What is left of the reply is the bound address and a two-byte port: 4 + 2 for IPv4, 16 +
        // 2 for IPv6, and for a name its length byte, then that many bytes + 2. The longest, 257,
        // fits in tail. All of it must be read, or the caller would take a leftover byte for the
        // origin's first one.
        size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
        if (head[3] == 3) {
            uint8_t l;
            ok = read_exact(fd, &l, 1);
            rest = size_t(l) + 2;
        }
        uint8_t tail[300];
        ok = ok && read_exact(fd, tail, rest);
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    if (reply_secs) *reply_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return fd;
}

// Takes the vector by value because it sorts it. The rank is rounded to the nearest index of 0 to
// n - 1: with 10000 samples p50 reads index 5000 and p99 index 9899. An empty vector gives 0.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Runs one mode and prints its result as a line that the parent parses; diagnostics go to standard
// error so they cannot mix with it. n is a byte count for download and upload, and a number of
// connections for latency and idle. An unknown mode returns 2.
int client_main(const std::string& mode, uint16_t socks_port, uint16_t origin_port, uint64_t n, uint64_t pause_us) {
    if (mode == "download" || mode == "upload") {
        int fd = open_via(socks_port, origin_port, nullptr, nullptr);
        if (fd < 0) {
            std::printf("error connect\n");
            return 1;
        }
        char cmd[64];
        int cl = std::snprintf(cmd, sizeof cmd, "%c %llu\n", mode == "download" ? 'D' : 'U', (unsigned long long)n);
        // Started after the connection is open, so bulk time covers the command and the data but
        // not the connect or the SOCKS5 exchange.
        auto t0 = Clock::now();
        uint64_t moved = 0;
        if (!write_all(fd, cmd, size_t(cl))) return 1;
        if (mode == "download") {
            std::vector<char> buf(256 * 1024);
            // Ends on the byte count rather than on EOF, so the time does not include the origin's
            // shutdown.
            while (moved < n) {
                ssize_t r = ::read(fd, buf.data(), buf.size());
                if (r <= 0) break;
                moved += uint64_t(r);
            }
            if (moved < n)
                std::fprintf(stderr, "tunnel_bench client: download got %llu of %llu bytes (errno %d)\n",
                             (unsigned long long)moved, (unsigned long long)n, errno);
        } else {
            const auto& blk = random_block();
            while (moved < n) {
                size_t off = size_t(moved % kBlock);
                size_t len = size_t(std::min<uint64_t>({n - moved, kBlock - off, 256 * 1024}));
                if (!write_all(fd, blk.data() + off, len)) break;
                moved += len;
            }
            char k = 0;
            // After a failed write the origin will not acknowledge, so the read is skipped in that
            // case.
            bool got_k = moved == n && read_exact(fd, &k, 1) && k == 'K';
            if (!got_k) {
                std::fprintf(stderr, "tunnel_bench client: upload wrote %llu of %llu bytes, %s (errno %d)\n",
                             (unsigned long long)moved, (unsigned long long)n,
                             moved < n ? "write failed" : "no acknowledgement from the origin", errno);
                // A count of 0 fails bulk_once's comparison with the requested size, so an
                // unacknowledged upload is not reported as complete.
                moved = 0;
            }
        }
        double secs = secs_since(t0);
        ::close(fd);
        std::printf("%llu %.6f\n", (unsigned long long)moved, secs);
        return moved == n ? 0 : 1;
    }
    if (mode == "latency") {
        // Failed attempts add to neither vector. They are counted apart, so they cannot pull the
        // percentiles up or down.
        std::vector<double> reply, first_byte;
        reply.reserve(n);
        first_byte.reserve(n);
        uint64_t failures = 0;
        for (uint64_t i = 0; i < n; ++i) {
            double r = 0;
            Clock::time_point tg;
            int fd = open_via(socks_port, origin_port, &r, &tg);
            char p = 0;
            if (fd < 0 || !write_all(fd, "P\n", 2) || !read_exact(fd, &p, 1) || p != 'p') {
                ++failures;
                if (fd >= 0) ::close(fd);
                continue;
            }
            // Measured from the start of the greeting, so through a proxy it contains the reply
            // time as well as the origin's answer.
            first_byte.push_back(secs_since(tg));
            reply.push_back(r);
            ::close(fd);
            // Without a pause the next open meets the proxy still closing this one.
            if (pause_us) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        }
        // Six fields in the order section_latency scans them: successes, failures, then p50 and
        // p99 of the reply and of the first byte, in microseconds.
        std::printf("%zu %llu %.1f %.1f %.1f %.1f\n", first_byte.size(), (unsigned long long)failures,
                    pct(reply, 0.5) * 1e6, pct(reply, 0.99) * 1e6, pct(first_byte, 0.5) * 1e6,
                    pct(first_byte, 0.99) * 1e6);
        return 0;
    }
    if (mode == "idle") {
        // SIGUSR1 asks for the closing check: one echoed byte on every connection.
        sigset_t usr1;
        // Blocked before "ready" is printed, because the default action of SIGUSR1 would end the
        // process. A signal sent before sigwait is reached stays pending and is not lost.
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        std::vector<int> fds;
        for (uint64_t i = 0; i < n; ++i) {
            int fd = open_via(socks_port, origin_port, nullptr, nullptr);
            char h = 0;
            if (fd < 0 || !write_all(fd, "H\n", 2) || !read_exact(fd, &h, 1) || h != 'h') {
                // This line does not begin with "ready", which is how section_memory recognises
                // the failure and puts the text in its table.
                std::printf("error at %llu\n", (unsigned long long)i);
                std::fflush(stdout);
                return 1;
            }
            // The descriptors are kept open on purpose: they are the load being measured, and they
            // close when the parent kills this process.
            fds.push_back(fd);
        }
        std::printf("ready %zu\n", fds.size());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&usr1, &sig);
        size_t answered = 0;
        // Connections are checked one after another. One that stays open but silent would block
        // here, and the parent limits the wait to two minutes.
        for (int fd : fds) {
            char e = 'e', back = 0;
            if (write_all(fd, &e, 1) && read_exact(fd, &back, 1) && back == 'e') ++answered;
        }
        std::printf("checked %zu %zu\n", answered, fds.size());
        std::fflush(stdout);
        while (true) pause();
    }
    return 2;
}

// ---------------------------------------------------------------- process plumbing

std::string self_exe() {
    char p[4096];
    // readlink adds no terminator, so one byte is kept back for it. On failure the result is an
    // empty string.
    ssize_t n = readlink("/proc/self/exe", p, sizeof p - 1);
    p[n > 0 ? n : 0] = 0;
    return p;
}

// Starts argv; its standard output goes to *out_fd (a pipe) or to log_path.
pid_t spawn(const std::vector<std::string>& argv, int* out_fd, const std::string& log_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pfd[2] = {-1, -1};
    if (out_fd) {
        // Close-on-exec keeps both pipe ends out of children, including ones spawned later; the
        // copy that adddup2 puts on standard output survives. Standard error is not redirected in
        // this case, so a child's diagnostics appear beside the parent's.
        if (pipe2(pfd, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&fa, pfd[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Looks the name up in PATH, which lets ss-server and ss-local be given without a directory.
    // Children inherit the environment of this process.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or it would never see EOF when the child dies. The read
    // end passes to the caller, who closes it.
    if (out_fd) {
        ::close(pfd[1]);
        if (rc != 0) ::close(pfd[0]);
        else *out_fd = pfd[0];
    }
    return rc == 0 ? pid : -1;
}

// One line from fd, or nullopt after `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string s;
    auto deadline = Clock::now() + limit;
    while (true) {
        // Recomputed on each pass, so a child that sends its line slowly cannot stretch the limit.
        // Less than a millisecond left rounds to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) continue;
        char c;
        // One byte at a time, so nothing after the newline is taken: the idle client sends "ready"
        // and later "checked" down the same pipe, and each needs its own call.
        ssize_t r = ::read(fd, &c, 1);
        // If the child closes without a final newline, the text so far is still returned.
        if (r <= 0) return s.empty() ? std::nullopt : std::optional<std::string>(s);
        if (c == '\n') return s;
        s.push_back(c);
    }
}

// Kills and then reaps, so no zombie is left and the pid cannot have passed to another process
// before the signal. A child that has already exited is simply collected. With ru set, wait4 fills
// in the CPU use of its whole life. A pid of 0 or below, as from a failed spawn, is ignored.
void stop_child(pid_t pid, rusage* ru) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st;
    rusage tmp;
    wait4(pid, &st, 0, ru ? ru : &tmp);
}

void stop_child(pid_t pid) { stop_child(pid, nullptr); }

double tv_secs(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double ru_cpu(const rusage& r) { return tv_secs(r.ru_utime) + tv_secs(r.ru_stime); }
double self_cpu() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return ru_cpu(r);
}



// Waits until the file has a line containing `text`.
bool wait_log_line(const std::string& path, const std::string& text, std::chrono::seconds limit) {
    // Reads the file from the start on each pass, so it does not matter whether the file exists
    // yet or when the line was written.
    auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
        std::ifstream f(path);
        for (std::string line; std::getline(f, line);)
            if (line.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Idle fraction of all CPUs over `window`, from /proc/stat.
double idle_fraction(std::chrono::milliseconds window) {
    auto sample = [] {
        std::ifstream f("/proc/stat");
        std::string cpu;
        unsigned long long v[10] = {}, total = 0;
        f >> cpu;
        // The first line of /proc/stat adds up all CPUs. Entries 3 and 4 are idle time and time
        // waiting for I/O, and both count as idle here.
        for (auto& x : v) f >> x, total += x;
        return std::pair<unsigned long long, unsigned long long>(v[3] + v[4], total);
    };
    auto a = sample();
    std::this_thread::sleep_for(window);
    auto b = sample();
    // The counters run from boot, so the difference of two samples is what counts: a rise of 490
    // idle ticks out of 700 gives 0.7, which wait_quiet treats as busy. With no ticks in between,
    // the machine is taken as idle.
    return b.second > a.second ? double(b.first - a.first) / double(b.second - a.second) : 1.0;
}

// Other people's work on this small machine skews every figure: wait for a quiet moment.
int g_busy_starts = 0;
double g_quiet_wait_secs = 180;  // --quiet-wait
void wait_quiet() {
    auto t0 = Clock::now();
    // Each check lasts 700 ms, so even a quiet machine pays that once per call. The time limit is
    // looked at after a busy check; passing it lets the run go ahead but counts it for the closing
    // summary.
    while (idle_fraction(std::chrono::milliseconds(700)) < 0.9) {
        if (secs_since(t0) > g_quiet_wait_secs) {
            ++g_busy_starts;
            std::fprintf(stderr, "tunnel_bench: machine still busy after %.0f s, measuring anyway\n",
                         g_quiet_wait_secs);
            return;
        }
    }
}

struct Origin {
    pid_t pid = -1;
    uint16_t port = 0;
};

// On success pid and port are both set; on failure pid is -1 and any child has been reaped. The
// caller ends the origin with stop_child.
Origin start_origin(uint16_t want_port = 0) {
    int fd = -1;
    Origin o;
    o.pid = spawn({self_exe(), "--origin", std::to_string(want_port)}, &fd, "");
    if (o.pid < 0) return o;
    auto line = read_line(fd, std::chrono::seconds(10));
    ::close(fd);
    o.port = line ? uint16_t(std::atoi(line->c_str())) : 0;
    if (o.port == 0) {
        stop_child(o.pid);
        o.pid = -1;
    }
    return o;
}

// ---------------------------------------------------------------- the systems under test

enum class Tier { none, striped, quic };

// For engine rows tier_up rewrites socks_port, procs, ok and why_not each time the row starts; for
// the others main sets them once. main fills these records by position, so a new field has to go
// at the end or be added there too.
struct System {
    std::string name;
    uint16_t socks_port = 0;                             // 0: direct
    bool engine_in_process = false;
    std::vector<std::pair<std::string, pid_t>> procs;  // tunnel processes outside this one
    bool ok = false;
    std::string why_not;
    Tier tier = Tier::none;  // engine rows: engine and relay exist only while the row runs
};

// main fills this once; tier_up reads it for each engine row and appends to notes.
struct EngineSetup {
    std::string relay_bin, dir, token;
    std::string cert, key, ca;  // empty: no QUIC tier
    std::vector<std::string> notes;
};
EngineSetup g_engine;

// The engine stops before its relay, so it does not see the relay vanish. The list is cleared
// because its pids are reaped and must not be sampled or signalled again. It also runs after a
// tier_up that failed part way.
void tier_down(System& s) {
    corvane::client::engine_stop();
    for (auto& p : s.procs) stop_child(p.second);
    s.procs.clear();
}

// Starts a relay (with a certificate for QUIC) and the in-process engine for s.tier.
void tier_up(System& s) {
    // The same System comes back in each section and memory round, so the outcome of its last
    // start is wiped first.
    s.ok = false;
    s.why_not.clear();
    s.procs.clear();
    const bool quic = s.tier == Tier::quic;
    if (quic && g_engine.cert.empty()) {
        s.why_not = "no test certificate (certtool/openssl failed)";
        return;
    }
    uint16_t rport = free_port();
    std::vector<std::string> argv = {g_engine.relay_bin, "--listen", "127.0.0.1:" + std::to_string(rport),
                                     "--tokens-file", g_engine.dir + "/tokens", "--allow-private-targets"};
    if (quic) argv.insert(argv.end(), {"--cert", g_engine.cert, "--key", g_engine.key});
    pid_t rp = spawn(argv, nullptr, g_engine.dir + (quic ? "/relay-quic.log" : "/relay.log"));
    if (rp <= 0 || !wait_port(rport, std::chrono::seconds(10))) {
        stop_child(rp);
        s.why_not = "relay did not start (" + g_engine.relay_bin + ")";
        return;
    }
    // From here tier_down is responsible for the relay, which is why the failures further down
    // return without stopping it.
    s.procs.push_back({"relay", rp});
    // Its UDP socket opens after the TCP listener: an engine racing it would meet a refusal
    // and settle on the striped tier. The log is shared by every QUIC row's relay, so the line
    // must name this one's port.
    const std::string udp_ready = "QUIC listening on 127.0.0.1:" + std::to_string(rport) + " ";
    // The space at the end of the text keeps port 4100 from matching a line about port 41001.
    if (quic && !wait_log_line(g_engine.dir + "/relay-quic.log", udp_ready, std::chrono::seconds(10))) {
        s.why_not = "relay's QUIC side did not start";
        return;
    }
    // The engine always tries QUIC first; without these it cannot verify our throw-away certificate.
    if (quic) {
        // Set before engine_start. The striped branch clears both, so that settings from an
        // earlier QUIC row do not carry over.
        setenv("CORVANE_RELAY_SERVER_NAME", "relay.bench", 1);
        setenv("CORVANE_RELAY_CA_FILE", g_engine.ca.c_str(), 1);
    } else {
        unsetenv("CORVANE_RELAY_SERVER_NAME");
        unsetenv("CORVANE_RELAY_CA_FILE");
    }
    corvane::client::ClientConfig c;
    c.server = "127.0.0.1:" + std::to_string(rport);
    c.token = g_engine.token;
    s.socks_port = free_port();
    c.socks_listen = "127.0.0.1:" + std::to_string(s.socks_port);
    c.carriers = 4;
    auto t0 = Clock::now();
    // The return code only goes into the failure message. Whether the row may run is decided by
    // the statistics polled below.
    int32_t rc = corvane::client::engine_start(c);
    bool warm = false;
    std::string transport = "?";
    uint64_t carriers = 0;
    while (secs_since(t0) < 20 && !warm) {
        auto h = corvane::client::engine_current();
        if (h) {
            auto st = h->stats();
            transport = st.transport;
            carriers = st.warm_carriers;
            // The transport must fit the row: a QUIC row needs quic-bbr with at least one warm
            // carrier, a striped row needs another transport with all four. An engine that settled
            // on the other tier is thus not measured under the wrong name.
            warm = quic ? transport == "quic-bbr" && carriers >= 1 : transport != "quic-bbr" && carriers >= 4;
        }
        if (!warm) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!warm)
        s.why_not = "engine not ready after 20 s (start rc " + std::to_string(rc) + ", transport " + transport +
                    ", warm carriers " + std::to_string(carriers) + ")";
    else if (!wait_port(s.socks_port, std::chrono::seconds(10))) s.why_not = "SOCKS5 listener absent";
    else s.ok = true;
    char note[256];
    std::snprintf(note, sizeof note, "%s: start %.2f s, transport %s, warm carriers %llu", s.name.c_str(),
                  secs_since(t0), transport.c_str(), (unsigned long long)carriers);
    // One note is added per start, so a row that appears in three sections has three notes at the
    // end of the output, failed starts included.
    g_engine.notes.push_back(note);
    std::fprintf(stderr, "tunnel_bench: %s\n", note);
}

// Engine rows are live for the lifetime of this object.
struct TierScope {
    System& s;
    explicit TierScope(System& sys) : s(sys) {
        if (s.tier != Tier::none) tier_up(s);
    }
    ~TierScope() {
        if (s.tier != Tier::none) tier_down(s);
    }
    // A copy's destructor would take the tier down a second time, while the original is still in
    // use.
    TierScope(const TierScope&) = delete;
    TierScope& operator=(const TierScope&) = delete;
};

// main assigns each of these fields from the command line, so the defaults passed there are the
// ones in effect.
struct Config {
    uint64_t bulk_bytes = 1ull << 30;
    int repeat = 3;
    uint64_t latency_n = 10000;
    uint64_t latency_pause_us = 0;
    uint64_t idle_n = 1000;
    std::string sections = "memory,latency,bulk";
    bool port443 = true;
};

// CPU seconds of the tunnel parts: engine (this process) and each listed process.
std::vector<double> tunnel_cpu(const System& s) {
    std::vector<double> v;
    // The engine comes first and then procs in list order. bulk_once subtracts two such vectors
    // index by index, and tunnel_part_names lists the names in the same order.
    if (s.engine_in_process) v.push_back(self_cpu());
    for (const auto& p : s.procs) v.push_back(proc_cpu_seconds(p.second));
    return v;
}

std::string tunnel_part_names(const System& s) {
    std::string out;
    if (s.engine_in_process) out = "engine";
    for (const auto& p : s.procs) out += (out.empty() ? "" : " + ") + p.first;
    return out.empty() ? "-" : out;
}

// Only a run with ok set has its time and its tunnel and client figures filled in.
struct BulkRun {
    bool ok = false;
    double secs = 0;
    std::vector<double> tunnel;  // per part
    double client = 0, origin = 0;
};

// Each run gets a fresh origin, so the CPU use collected when it is reaped belongs to a single
// transfer.
BulkRun bulk_once(const System& s, const std::string& mode, uint64_t bytes, uint16_t origin_port_want) {
    BulkRun r;
    Origin o = start_origin(origin_port_want);
    if (o.pid < 0) return r;
    // Placed before the first CPU sample, so whatever the tunnel does during the wait is not
    // charged to the transfer.
    wait_quiet();
    auto before = tunnel_cpu(s);
    int fd = -1;
    pid_t c = spawn({self_exe(), "--client", mode, std::to_string(s.socks_port), std::to_string(o.port),
                     std::to_string(bytes)},
                    &fd, "");
    auto line = read_line(fd, std::chrono::minutes(10));
    ::close(fd);
    rusage cru{};
    int st = 0;
    // The client is reaped before the second CPU sample, so that sample comes after the transfer
    // has ended. cru then holds this child's usage alone.
    wait4(c, &st, 0, &cru);
    auto after = tunnel_cpu(s);
    rusage oru{};
    stop_child(o.pid, &oru);
    r.origin = ru_cpu(oru);  // includes the origin's start-up (one 1 MiB block), a few ms
    unsigned long long moved = 0;
    double secs = 0;
    // A timeout, an error text or a short transfer all fail here, leaving ok false so that
    // section_bulk drops the run.
    if (line && std::sscanf(line->c_str(), "%llu %lf", &moved, &secs) == 2 && moved == bytes) {
        r.ok = true;
        r.secs = secs;
        for (size_t i = 0; i < after.size(); ++i) r.tunnel.push_back(after[i] - before[i]);
        r.client = ru_cpu(cru);
    }
    return r;
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

void section_bulk(std::vector<System>& systems, const Config& cfg, const std::string& mode) {
    double gib = double(cfg.bulk_bytes) / double(1ull << 30);
    std::printf("\n### Bulk %s: %.2f GiB, one connection, median by time of the complete runs out of %d\n\n", mode.c_str(),
                double(cfg.bulk_bytes) / double(1ull << 30), cfg.repeat);
    std::printf("| row | MB/s | tunnel CPU s/GiB | counted as tunnel | client s/GiB | origin s/GiB | total s/GiB | complete runs |\n");
    std::printf("|---|---:|---:|---|---:|---:|---:|---:|\n");
    for (auto& s : systems) {
        TierScope live(s);
        // Port 0 lets the origin take whatever port the kernel gives it. Both variants run under
        // the same engine start.
        std::vector<std::pair<std::string, uint16_t>> variants = {{s.name, 0}};
        // The engine skips deflate attempts for port 443; show that path too.
        if (s.engine_in_process && cfg.port443) variants.push_back({s.name + ", origin on port 443", 443});
        for (const auto& [label, port] : variants) {
            if (!s.ok) {
                std::printf("| %s | failed: %s | | | | | | |\n", label.c_str(), s.why_not.c_str());
                continue;
            }
            std::vector<BulkRun> runs;
            for (int i = 0; i < cfg.repeat; ++i) runs.push_back(bulk_once(s, mode, cfg.bulk_bytes, port));
            std::erase_if(runs, [](const BulkRun& r) { return !r.ok; });
            if (runs.empty()) {
                std::printf("| %s | failed (transfer incomplete) | | | | | | 0/%d |\n", label.c_str(), cfg.repeat);
                continue;
            }
            std::sort(runs.begin(), runs.end(), [](const BulkRun& a, const BulkRun& b) { return a.secs < b.secs; });
            // All columns come from this one run, so its CPU figures belong to the time shown. Of
            // three runs it is the second fastest; of two it is the slower.
            const BulkRun& m = runs[runs.size() / 2];
            double tun = 0;
            std::string parts;
            for (size_t i = 0; i < m.tunnel.size(); ++i) {
                tun += m.tunnel[i];
                // CPU time is scaled to one GiB: at 512 MiB gib is 0.5, and 0.8 s of CPU prints as
                // 1.60. Throughput uses decimal megabytes, so 1 GiB in 2 s prints as 537.
                parts += (i ? " + " : "") + fmt("%.2f", m.tunnel[i] / gib);
            }
            std::string counted = tunnel_part_names(s);
            if (m.tunnel.size() > 1) counted += " (" + parts + ")";
            std::printf("| %s | %.0f | %.2f | %s | %.2f | %.2f | %.2f | %zu/%d |\n", label.c_str(),
                        double(cfg.bulk_bytes) / m.secs / 1e6, tun / gib, counted.c_str(), m.client / gib,
                        m.origin / gib, (tun + m.client + m.origin) / gib, runs.size(), cfg.repeat);
            std::fflush(stdout);
        }
    }
}

void section_latency(std::vector<System>& systems, const Config& cfg) {
    std::printf("\n### Stream open latency: %llu sequential connections, %llu us apart\n\n",
                (unsigned long long)cfg.latency_n, (unsigned long long)cfg.latency_pause_us);
    std::printf("| row | greeting -> success reply p50 us | p99 us | greeting -> first origin byte p50 us | p99 us | failures |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (auto& s : systems) {
        TierScope live(s);
        if (!s.ok) {
            std::printf("| %s | failed: %s | | | | |\n", s.name.c_str(), s.why_not.c_str());
            continue;
        }
        Origin o = start_origin();
        wait_quiet();
        int fd = -1;
        pid_t c = spawn({self_exe(), "--client", "latency", std::to_string(s.socks_port), std::to_string(o.port),
                         std::to_string(cfg.latency_n), std::to_string(cfg.latency_pause_us)},
                        &fd, "");
        auto line = read_line(fd, std::chrono::minutes(15));
        ::close(fd);
        // The client has printed its line or run out of time by now. Either way this ends and
        // reaps it.
        stop_child(c);
        stop_child(o.pid);
        unsigned long long okn = 0, fails = 0;
        double r50, r99, f50, f99;
        // All six numbers must be there, so the percentiles are not used unless they were set.
        if (!line || std::sscanf(line->c_str(), "%llu %llu %lf %lf %lf %lf", &okn, &fails, &r50, &r99, &f50, &f99) != 6) {
            std::printf("| %s | failed (no result) | | | | |\n", s.name.c_str());
            continue;
        }
        // A direct row has no SOCKS5 reply to time, so its first two columns are dashes.
        if (s.socks_port == 0)
            std::printf("| %s (no SOCKS; connect() -> first byte) | - | - | %.0f | %.0f | %llu |\n", s.name.c_str(),
                        f50, f99, fails);
        else
            std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %llu |\n", s.name.c_str(), r50, r99, f50, f99, fails);
        std::fflush(stdout);
    }
}

void section_memory(std::vector<System>& systems, const Config& cfg) {
    std::printf("\n### Memory: %llu idle proxied connections (VmRSS, KiB)\n\n", (unsigned long long)cfg.idle_n);
    std::printf("| process | idle baseline | with connections | per connection | after close | echoed at the end |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (auto& s : systems) {
        // Skips the direct row, which has no tunnel process to weigh. The tier is checked too,
        // because an engine row's socks_port is still 0 before its first start.
        if (s.socks_port == 0 && s.tier == Tier::none) continue;
        TierScope live(s);
        std::vector<std::pair<std::string, pid_t>> parts;
        // Pid 0 stands for the in-process engine in the proc_status_kib calls below.
        if (s.engine_in_process) parts.push_back({"engine (in-process)", 0});
        for (const auto& p : s.procs) parts.push_back(p);
        if (!s.ok) {
            std::printf("| %s | failed: %s | | | | |\n", s.name.c_str(), s.why_not.c_str());
            continue;
        }
        Origin o = start_origin();
        // Gives the freshly started parts half a second to settle before the baseline is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<long> base, loaded, after;
        for (auto& p : parts) base.push_back(proc_status_kib(p.second, "VmRSS:"));
        int fd = -1;
        pid_t c = spawn({self_exe(), "--client", "idle", std::to_string(s.socks_port), std::to_string(o.port),
                         std::to_string(cfg.idle_n)},
                        &fd, "");
        auto line = read_line(fd, std::chrono::minutes(5));
        // The client prints "ready" only after all its connections have had their "h" back, so the
        // loaded reading is taken with the full number open.
        bool ok = line && line->rfind("ready", 0) == 0;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (auto& p : parts) loaded.push_back(proc_status_kib(p.second, "VmRSS:"));
        std::string echoed = "-";
        if (ok) {
            ::kill(c, SIGUSR1);
            auto chk = read_line(fd, std::chrono::minutes(2));
            unsigned long long answered = 0, total = 0;
            if (chk && std::sscanf(chk->c_str(), "checked %llu %llu", &answered, &total) == 2)
                echoed = std::to_string(answered) + "/" + std::to_string(total);
            else
                echoed = "check timed out";
        }
        ::close(fd);
        // Killing the client closes all its connections at once. The origin stays up during the
        // two seconds that follow, so the reading after close shows what the tunnel gives back
        // when the client side ends.
        stop_child(c);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (auto& p : parts) after.push_back(proc_status_kib(p.second, "VmRSS:"));
        stop_child(o.pid);
        for (size_t i = 0; i < parts.size(); ++i) {
            if (!ok) {
                std::printf("| %s: %s | %ld | failed (%s) | | | |\n", s.name.c_str(), parts[i].first.c_str(), base[i],
                            line ? line->c_str() : "client timed out");
                continue;
            }
            // The increment is the growth over the baseline divided by the requested count: from
            // 8000 to 12000 KiB with 1000 connections is 4.0 KiB each.
            std::printf("| %s: %s | %ld | %ld | %.1f | %ld | %s |\n", s.name.c_str(), parts[i].first.c_str(),
                        base[i], loaded[i], double(loaded[i] - base[i]) / double(cfg.idle_n), after[i],
                        echoed.c_str());
        }
        std::fflush(stdout);
    }
}

// The first match wins. The last argument is not tried as a name, since no value could follow it.
// Text that is not a number reads as 0.
uint64_t arg_u64(int argc, char** argv, const char* name, uint64_t dflt) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
    return dflt;
}
std::string arg_str(int argc, char** argv, const char* name, std::string dflt) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return dflt;
}

bool has(const std::string& list, const std::string& item) {
    // The added commas make the match cover whole items: "ss" is found in "direct,ss" but not
    // inside a longer word.
    return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the roles part, so in all three a write to a closed connection fails with an
    // error that write_all reports, instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::strcmp(argv[1], "--origin") == 0) return origin_main(uint16_t(std::atoi(argv[2])));
    if (argc >= 6 && std::strcmp(argv[1], "--client") == 0)
        return client_main(argv[2], uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])),
                           std::strtoull(argv[5], nullptr, 10), argc >= 7 ? std::strtoull(argv[6], nullptr, 10) : 0);

    Config cfg;
    // Given in MiB and shifted to bytes: 1024 becomes 1073741824.
    cfg.bulk_bytes = arg_u64(argc, argv, "--bulk-mib", 1024) << 20;
    cfg.repeat = int(arg_u64(argc, argv, "--repeat", 3));
    cfg.latency_n = arg_u64(argc, argv, "--latency-n", 10000);
    cfg.latency_pause_us = arg_u64(argc, argv, "--latency-pause-us", 0);
    cfg.idle_n = arg_u64(argc, argv, "--idle-n", 1000);
    g_quiet_wait_secs = double(arg_u64(argc, argv, "--quiet-wait", 180));
    cfg.sections = arg_str(argc, argv, "--sections", "memory,latency,bulk,upload");
    std::string rows = arg_str(argc, argv, "--rows", "direct,engine,quic,ss");
    cfg.port443 = arg_u64(argc, argv, "--port443", 1) != 0;
    std::string exe_dir = self_exe().substr(0, self_exe().rfind('/'));
    std::string relay_bin = arg_str(argc, argv, "--relay", exe_dir + "/corvane-relay");

    // Every idle connection costs descriptors in the client, both tunnels and the origin.
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    // Lifts the soft limit to the hard one. Children inherit it, so this has to come before the
    // first spawn.
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);

    // mkdtemp writes the generated name into this array, so it cannot be a string literal. The
    // directory is kept after the run for its logs.
    char tmpl[] = "/tmp/corvane-tunnel-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::printf("# tunnel_bench  (logs in %s, RLIMIT_NOFILE %llu)\n", dir.c_str(),
                (unsigned long long)nofile.rlim_cur);

    corvane::client::set_log_hook({});
    std::vector<System> systems;
    // Processes that live for the whole run, unlike the relays, which start and stop with their
    // rows.
    std::vector<pid_t> owned;

    if (has(rows, "direct")) systems.push_back(System{"direct (no tunnel)", 0, false, {}, true, ""});

    // Kept until the end of the run: the QUIC relay reads its files at each start.
    std::optional<corvane::test::TestCertDir> certs;
    if (has(rows, "engine") || has(rows, "quic")) {
        g_engine.relay_bin = relay_bin;
        g_engine.dir = dir;
        g_engine.token = "tunnel-bench-token-5c1e";
        // The temporary stream closes with this statement, so the token is on file before a relay
        // starts.
        std::ofstream(dir + "/tokens") << g_engine.token << "\n";
    }
    if (has(rows, "engine"))
        systems.push_back(
            System{"corvane engine striped TCP (4 carriers) + relay", 0, true, {}, false, "", Tier::striped});
    if (has(rows, "quic")) {
        try {
            certs.emplace();
            auto ca = certs->make_ca("bench-ca");
            auto sc = certs->make_server_cert(ca, "relay.bench");
            g_engine.ca = ca.cert;
            g_engine.cert = sc.cert;
            g_engine.key = sc.key;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tunnel_bench: %s\n", e.what());
        }
        // Added even when making the certificate failed. g_engine.cert is then empty and tier_up
        // turns the row into a failure with its reason, so the row does not silently vanish.
        systems.push_back(System{"corvane engine QUIC tier + relay", 0, true, {}, false, "", Tier::quic});
    }

    if (has(rows, "ss")) {
        System s{"shadowsocks-libev (chacha20-ietf-poly1305)", 0, false, {}, false, ""};
        uint16_t sport = free_port();
        s.socks_port = free_port();
        const std::string pass = "tunnel-bench-pass";
        pid_t sp = spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(sport), "-k", pass, "-m",
                          "chacha20-ietf-poly1305", "--no-delay", "-n", "16384"},
                         nullptr, dir + "/ss-server.log");
        pid_t lp = spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(sport), "-b", "127.0.0.1", "-l",
                          std::to_string(s.socks_port), "-k", pass, "-m", "chacha20-ietf-poly1305", "--no-delay",
                          "-n", "16384"},
                         nullptr, dir + "/ss-local.log");
        // Recorded before the checks below, so that a server which started but did not listen is
        // still stopped at the end.
        if (sp > 0) owned.push_back(sp);
        if (lp > 0) owned.push_back(lp);
        if (sp <= 0 || lp <= 0) s.why_not = "ss-server/ss-local not found";
        else if (!wait_port(sport, std::chrono::seconds(10)) || !wait_port(s.socks_port, std::chrono::seconds(10)))
            s.why_not = "ss-server/ss-local did not listen (see logs)";
        else {
            s.procs = {{"ss-local", lp}, {"ss-server", sp}};
            s.ok = true;
        }
        systems.push_back(s);
    }

    std::printf("# CPU: 'tunnel' = engine threads (getrusage of this process, which only hosts the engine)\n"
                "#      + relay (one per engine row; the QUIC row's has a certificate), or ss-local + ss-server\n"
                "#      (/proc/PID/stat utime+stime); client = wait4 rusage of the reading/writing client\n"
                "#      process; origin = /proc/PID/stat of the origin process.\n");
    std::fflush(stdout);

    // Later rounds show whether memory kept after close is reused or keeps growing.
    if (has(cfg.sections, "memory"))
        for (uint64_t r = 0, n = arg_u64(argc, argv, "--memory-rounds", 1); r < n; ++r) section_memory(systems, cfg);
    // Sections run in this fixed order whatever order --sections lists them in. Memory comes
    // first, so its baseline is read before bulk traffic has gone through this process.
    if (has(cfg.sections, "latency")) section_latency(systems, cfg);
    if (has(cfg.sections, "bulk")) section_bulk(systems, cfg, "download");
    if (has(cfg.sections, "upload")) section_bulk(systems, cfg, "upload");

    std::printf("\n# runs started on a busy machine (no quiet moment within %.0f s): %d\n", g_quiet_wait_secs, g_busy_starts);
    for (const auto& n : g_engine.notes) std::printf("# engine start, %s\n", n.c_str());
    corvane::client::engine_stop();
    for (pid_t p : owned) stop_child(p);
    return 0;
}
