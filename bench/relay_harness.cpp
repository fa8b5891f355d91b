/*
 * Runs a relay as a child process and gives the benchmarks a blocking client for it. RelayProcess
 * writes the token file, forks the binary on a free port and returns once a connection succeeds;
 * its figures then come from /proc by pid. BlockingCarrier waits for the relay's nonce, derives a
 * cipher for each direction and leaves its hello in the output buffer, where queued frames join it
 * until a flush. Both ciphers are running keystreams, so bytes must pass through them exactly once
 * and in wire order.
 */
#include "relay_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "proc_stats.h"

#include "core/crypto/key_schedule.h"
#include "support/loopback.h"
#include "support/process.h"

namespace corvane::bench {

// Loops because send may take only part of the data. After a false, some of the bytes may already
// have gone out.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The timeout applies to each wait, not to the whole read: 5 bytes arriving singly, each just
// inside 200 ms, take almost a second. Bytes read before a failure are gone from the socket, so a
// carrier cannot resume after a false.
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

core::SessionId new_session_id() {
    core::SessionId id;
    (void)getrandom(id.data(), id.size(), 0);
    return id;
}

int connect_loopback_from(uint16_t port, const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port stays 0, so the kernel picks one. Only the address is fixed, which lets one process
    // appear to the relay as many clients.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

RelayProcess::RelayProcess(const std::string& binary, const std::vector<std::string>& tokens,
                           const std::vector<std::string>& extra_args) {
    // Named after this process, so relays started one after another share the directory: the token
    // file is rewritten and the log is appended to.
    std::string dir = "/tmp/relay-bench." + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    {
        // The block closes the stream, so the tokens are on disk before the relay starts.
        std::ofstream out(dir + "/tokens");
        for (auto& t : tokens) out << t << "\n";
    }
    ::chmod((dir + "/tokens").c_str(), 0600);
    port_ = testing::free_tcp_port();
    log_ = dir + "/relay.log";
    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:" + std::to_string(port_), "--tokens-file",
                                     dir + "/tokens", "--allow-private-targets",
                                     // the load clients here still speak the keystream hello
                                     "--accept-previous-hello"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // These pointers refer to the strings in args, which must not change between here and execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only stderr goes to the log; the relay's stdout stays that of the benchmark.
        int lfd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(lfd, 2);
        ::execv(binary.c_str(), argv.data());
        // Reached only if execv fails. _exit keeps the child from flushing the parent's copied
        // output buffers or running its exit handlers.
        _exit(127);
    }
    // Up to 100 tries 50 ms apart, so about 5 s for the relay to begin listening.
    for (int i = 0; i < 100; ++i) {
        int fd = testing::connect_loopback(port_);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("relay did not start (log: " + log_ + ")");
}

RelayProcess::~RelayProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}


double RelayProcess::peak_rss_mib() const { return double(proc_status_kib(pid_, "VmHWM:")) / 1024; }
double RelayProcess::rss_mib() const { return double(proc_status_kib(pid_, "VmRSS:")) / 1024; }

size_t RelayProcess::descriptors() const { return proc_descriptors(pid_); }

double RelayProcess::cpu_seconds() const { return proc_cpu_seconds(pid_); }

BlockingCarrier::BlockingCarrier(uint16_t port, const std::string& token, const core::SessionId& session,
                                 const char* source, int nonce_timeout_ms) {
    fd_ = connect_loopback_from(port, source);
    core::ServerNonce nonce;
    if (fd_ < 0 || !read_exact(fd_, nonce.data(), nonce.size(), nonce_timeout_ms)) {
        // A constructor that throws gets no destructor call, so the socket has to be closed here.
        close();
        throw std::runtime_error("no nonce");
    }
    core::ClientNonce cn;
    (void)getrandom(cn.data(), cn.size(), 0);
    auto secret = core::derive_carrier_secret(as_bytes(token));
    // The hello is only buffered. The relay sees it at the first flush, which must come before
    // waiting for any frame.
    out_ = core::build_client_hello(secret, session, nonce, cn);
    auto keys = core::derive_carrier_ciphers(secret, ByteView(nonce), ByteView(cn), false);
    send_.emplace(keys.send);
    recv_.emplace(keys.recv);
}

bool BlockingCarrier::flush() {
    bool ok = fd_ >= 0 && write_all(fd_, out_.data(), out_.size());
    // Cleared on failure too: the send cipher has already moved past these bytes, so a carrier
    // whose flush failed is finished.
    out_.clear();
    return ok;
}

bool BlockingCarrier::flush_prefix(size_t n) {
    bool ok = fd_ >= 0 && write_all(fd_, out_.data(), std::min(n, out_.size()));
    out_.clear();
    return ok;
}

// The dropped bytes never pass through recv_, so once it has dropped anything, frames can no
// longer be decrypted on this carrier.
void BlockingCarrier::discard_input() {
    uint8_t buf[65536];
    while (fd_ >= 0 && ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Takes the first frame's header off the stream, so call it before next(), which would otherwise
// consume that frame.
bool BlockingCarrier::told_new_session(int timeout_ms) {
    uint8_t h[core::kFrameHeaderLen];
    if (fd_ < 0 || !read_exact(fd_, h, sizeof h, timeout_ms)) return false;
    recv_->apply_keystream(h, sizeof h);
    return h[0] == core::kNewSession;
}

bool BlockingCarrier::next(core::Frame& f, int timeout_ms) {
    uint8_t h[core::kFrameHeaderLen];
    if (fd_ < 0 || !read_exact(fd_, h, sizeof h, timeout_ms)) return false;
    // The length is encrypted along with the rest of the header, so it must be decrypted before
    // the payload size is known.
    recv_->apply_keystream(h, sizeof h);
    auto hdr = core::parse_frame_header(h);
    f.kind = hdr.kind;
    f.stream_id = hdr.stream_id;
    f.payload.resize(hdr.length);
    if (hdr.length && !read_exact(fd_, f.payload.data(), hdr.length, timeout_ms)) return false;
    recv_->apply_keystream(f.payload.data(), hdr.length);
    return true;
}

// Setting fd_ to -1 makes a second close do nothing and the reads and flushes return false.
void BlockingCarrier::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace corvane::bench
