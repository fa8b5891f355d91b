// The relay under the attacks its budgets answer: each phase starts a fresh relay process
// (the binary given, default flags), attacks it from this process and prints the relay's
// peak and current RSS and its descriptors beside the budget that bounds them.
//
//   relay_budget_bench [--relay PATH] [--phase empty|deflate|sessions|hellos|killed|honest]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/key_schedule.h"
#include "core/protocol/frame.h"
#include "core/protocol/hello.h"
#include "support/loopback.h"
#include "support/process.h"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "bench-token-0123456789abcdef";

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool read_exact(int fd, uint8_t* p, size_t n, int timeout_ms) {
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

struct Relay {
    pid_t pid = -1;
    uint16_t port = 0;

    Relay(const std::string& binary) {
        std::string dir = "/tmp/relay-budget-bench." + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/tokens") << kToken << "\n";
        port = testing::free_tcp_port();
        std::string listen = "127.0.0.1:" + std::to_string(port);
        std::string log = dir + "/relay.log";
        pid = ::fork();
        if (pid == 0) {
            int lfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(lfd, 2);
            ::execl(binary.c_str(), binary.c_str(), "--listen", listen.c_str(), "--tokens-file",
                    (dir + "/tokens").c_str(), "--allow-private-targets", nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            int fd = testing::connect_loopback(port);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("relay did not start");
    }
    ~Relay() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // VmHWM (peak) and VmRSS in MiB.
    std::pair<double, double> rss() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        double hwm = 0, cur = 0;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024;
            if (line.rfind("VmRSS:", 0) == 0) cur = std::stod(line.substr(6)) / 1024;
        }
        return {hwm, cur};
    }
    size_t descriptors() const {
        size_t n = 0;
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        if (auto* d = ::opendir(dir.c_str())) {
            while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
            ::closedir(d);
        }
        return n;
    }
};

// An authenticated carrier; frames are encrypted as they are queued.
class Carrier {
public:
    Carrier(uint16_t port, const core::SessionId& session) {
        fd_ = testing::connect_loopback(port);
        core::ServerNonce nonce;
        if (fd_ < 0 || !read_exact(fd_, nonce.data(), nonce.size(), 3000)) throw std::runtime_error("no nonce");
        core::ClientNonce cn;
        (void)getrandom(cn.data(), cn.size(), 0);
        auto secret = core::derive_carrier_secret(as_bytes(kToken));
        out_ = core::build_client_hello(secret, session, nonce, cn);
        auto keys = core::derive_carrier_ciphers(secret, ByteView(nonce), ByteView(cn), false);
        send_.emplace(keys.send);
        recv_.emplace(keys.recv);
    }
    ~Carrier() { close(); }
    void queue(const core::Frame& f) { f.encode_into(*send_, out_); }
    bool flush() {
        bool ok = write_all(fd_, out_.data(), out_.size());
        out_.clear();
        return ok;
    }
    // Whether the relay's first frame (its new-session notice) arrives.
    bool told_new_session() {
        uint8_t h[core::kFrameHeaderLen];
        if (!read_exact(fd_, h, sizeof h, 2000)) return false;
        recv_->apply_keystream(h, sizeof h);
        return h[0] == core::kNewSession;
    }
    // The next frame from the relay, decrypted; false at the end of the carrier.
    bool next(core::Frame& f) {
        uint8_t h[core::kFrameHeaderLen];
        if (!read_exact(fd_, h, sizeof h, 10000)) return false;
        recv_->apply_keystream(h, sizeof h);
        auto hdr = core::parse_frame_header(h);
        f.kind = hdr.kind;
        f.stream_id = hdr.stream_id;
        f.payload.resize(hdr.length);
        if (hdr.length && !read_exact(fd_, f.payload.data(), hdr.length, 10000)) return false;
        recv_->apply_keystream(f.payload.data(), hdr.length);
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    Bytes out_;
    std::optional<core::ChaCha20Stream> send_, recv_;
};

core::SessionId new_session_id() {
    core::SessionId id;
    (void)getrandom(id.data(), id.size(), 0);
    return id;
}

// A local origin: a thread per connection running `handler`; counts connections open.
class Origin {
public:
    explicit Origin(std::function<void(int)> handler) : handler_(std::move(handler)) {
        lfd_ = testing::listen_loopback(port_, 512);
        std::thread([this] {
            while (true) {
                int fd = ::accept(lfd_, nullptr, nullptr);
                if (fd < 0) return;
                std::thread([this, fd] {
                    open_.fetch_add(1);
                    handler_(fd);
                    ::close(fd);
                    open_.fetch_sub(1);
                }).detach();
            }
        }).detach();
    }
    uint16_t port() const { return port_; }
    int open() const { return open_.load(); }

private:
    std::function<void(int)> handler_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> open_{0};
};

void sink(int fd) {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

void flood(int fd) {
    std::vector<char> chunk(65536, 'x');
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
}

void report(const char* phase, const Relay& relay, const char* budget, const std::string& extra) {
    auto [hwm, cur] = relay.rss();
    std::printf("%-34s peak %8.1f MiB  now %8.1f MiB  descriptors %6zu  %s | budget: %s\n", phase, hwm, cur,
                relay.descriptors(), extra.c_str(), budget);
    std::fflush(stdout);
}

void empty_frames(const std::string& bin) {
    Relay relay(bin);
    static Origin origin(sink);
    Carrier c(relay.port, new_session_id());
    c.queue(core::Frame::open(1, "127.0.0.1", origin.port(), true));
    size_t sent = 0;
    for (uint32_t seq = 1; seq <= 2'000'000; ++seq) {
        c.queue(core::Frame::data_raw(1, seq, {}));
        if (seq % 10'000 == 0) {
            if (!c.flush()) break;
            sent = seq;
        }
    }
    std::this_thread::sleep_for(1s);
    report("2M empty out-of-order DATA", relay, "64 MiB per stream, counted with 96 B per chunk",
           "frames taken " + std::to_string(sent));
}

void deflate_frames(const std::string& bin) {
    Relay relay(bin);
    static Origin origin(sink);
    Carrier c(relay.port, new_session_id());
    Bytes plain(1 << 20, 0), packed;
    core::deflate_level1(ByteView(plain), packed);
    size_t wire = 0;
    for (uint32_t id = 1; id <= 20; ++id) {
        c.queue(core::Frame::open(id, "127.0.0.1", origin.port(), true));
        for (uint32_t seq = 1; seq <= 10; ++seq) {
            core::Frame f{core::kDataDeflate, id, {}};
            put_u32(f.payload, seq);
            f.payload.insert(f.payload.end(), packed.begin(), packed.end());
            wire += f.wire_size();
            c.queue(f);
        }
    }
    c.flush();
    std::this_thread::sleep_for(1s);
    report("20x10 DATA_DEFLATE of 1 MiB each", relay, "inflate to 65,531 B at most, else reset",
           std::to_string(wire / 1024) + " KiB sent");
}

void sessions(const std::string& bin) {
    Relay relay(bin);
    std::vector<std::unique_ptr<Carrier>> all;
    size_t accepted = 0;
    for (int i = 0; i < 500; ++i) {
        auto c = std::make_unique<Carrier>(relay.port, new_session_id());
        c->flush();
        accepted += c->told_new_session();
        all.push_back(std::move(c));
    }
    report("500 sessions, one token", relay, "64 sessions per token",
           "sessions accepted " + std::to_string(accepted));
}

void half_hellos(const std::string& bin) {
    Relay relay(bin);
    std::vector<int> fds;
    size_t greeted = 0;
    for (int i = 0; i < 2000; ++i) {
        int fd = testing::connect_loopback(relay.port);
        if (fd < 0) continue;
        core::ServerNonce nonce;
        if (read_exact(fd, nonce.data(), nonce.size(), 200)) {
            ++greeted;
            uint8_t start[5] = {'C', 'R', 'W', '3', 0};
            write_all(fd, start, sizeof start);
        }
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    report("2000 half-sent hellos, one address", relay, "64 handshakes per address, 1024 in all",
           "greeted " + std::to_string(greeted));
    for (int fd : fds) ::close(fd);
}

void killed_client(const std::string& bin) {
    Relay relay(bin);
    static Origin origin(flood);
    size_t before = relay.descriptors();
    {
        Carrier c(relay.port, new_session_id());
        // Half of them striped, half kept on their home carrier, as the engine opens them.
        for (uint32_t id = 1; id <= 50; ++id) c.queue(core::Frame::open(id, "127.0.0.1", origin.port(), id % 2 == 0));
        c.flush();
        std::this_thread::sleep_for(2s);
        report("50 unread streams, client alive", relay, "-",
               "target connections " + std::to_string(origin.open()) + ", descriptors at start " +
                   std::to_string(before));
    }
    std::this_thread::sleep_for(35s);
    report("same, 35 s after the client died", relay, "30 s session grace",
           "target connections " + std::to_string(origin.open()));
}

// CPU seconds the relay process has used (user + system).
double relay_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Honest load, to compare throughput and CPU before and after: one session, 10 streams each
// downloading 100 MiB of incompressible data at once.
void honest(const std::string& bin) {
    constexpr size_t kPerStream = 100u << 20;
    Relay relay(bin);
    static Origin origin([](int fd) {
        std::vector<char> chunk(65536);
        uint32_t x = 12345;
        for (auto& c : chunk) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        for (size_t sent = 0; sent < kPerStream; sent += chunk.size())
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    });
    Carrier c(relay.port, new_session_id());
    for (uint32_t id = 1; id <= 10; ++id) c.queue(core::Frame::open(id, "127.0.0.1", origin.port(), id % 2 == 0));
    double cpu0 = relay_cpu_seconds(relay.pid);
    auto t0 = std::chrono::steady_clock::now();
    c.flush();
    size_t bytes = 0, fins = 0;
    core::Frame f;
    while (fins < 10 && c.next(f)) {
        if (f.kind == core::kData) bytes += f.payload.size() - 4;
        if (f.kind == core::kFin || f.kind == core::kReset) ++fins;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = relay_cpu_seconds(relay.pid) - cpu0;
    double gib = double(bytes) / double(1u << 30);
    char extra[160];
    std::snprintf(extra, sizeof extra, "%.0f MiB in %.2f s = %.0f MiB/s, relay CPU %.2f s/GiB", double(bytes) / 1048576,
                  secs, double(bytes) / 1048576 / secs, cpu / gib);
    report("10 honest streams x 100 MiB down", relay, "-", extra);
}

}  // namespace

int main(int argc, char** argv) {
    std::string bin = "build/bin/corvane-relay";
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--relay") == 0) bin = argv[i + 1];
        if (std::strcmp(argv[i], "--phase") == 0) only = argv[i + 1];
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::pair<const char*, void (*)(const std::string&)> phases[] = {
        {"empty", empty_frames}, {"deflate", deflate_frames}, {"sessions", sessions},
        {"hellos", half_hellos}, {"killed", killed_client}, {"honest", honest},
    };
    std::printf("relay: %s\n", bin.c_str());
    for (auto& [name, run] : phases)
        if (only.empty() || only == name) run(bin);
    return 0;
}
