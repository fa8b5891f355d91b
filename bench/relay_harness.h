// What the relay benchmarks share: a relay process started from its binary, read from /proc,
// and a blocking client carrier that speaks the hello and frames.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/chacha20.h"
#include "core/protocol/frame.h"
#include "core/protocol/hello.h"

namespace corvane::bench {

bool write_all(int fd, const uint8_t* p, size_t n);
bool read_exact(int fd, uint8_t* p, size_t n, int timeout_ms);

core::SessionId new_session_id();

// A connected loopback socket whose source address is `source` (any 127.x.y.z), or -1.
int connect_loopback_from(uint16_t port, const char* source);

// corvane-relay on 127.0.0.1 with the given tokens (loopback targets allowed); killed when
// destroyed. Its log goes to a file in its own temporary directory.
class RelayProcess {
public:
    RelayProcess(const std::string& binary, const std::vector<std::string>& tokens,
                 const std::vector<std::string>& extra_args = {});
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    const std::string& log_path() const { return log_; }

    // VmHWM (peak) and VmRSS, MiB.
    double peak_rss_mib() const;
    double rss_mib() const;
    size_t descriptors() const;
    // User plus system CPU the relay has used.
    double cpu_seconds() const;

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string log_;
};

// An authenticated carrier on a blocking socket; frames are encrypted as they are queued.
class BlockingCarrier {
public:
    // Throws when the relay sends no nonce within nonce_timeout_ms.
    BlockingCarrier(uint16_t port, const std::string& token, const core::SessionId& session,
                    const char* source = "127.0.0.1", int nonce_timeout_ms = 3000);
    ~BlockingCarrier() { close(); }
    BlockingCarrier(const BlockingCarrier&) = delete;
    BlockingCarrier& operator=(const BlockingCarrier&) = delete;

    void queue(const core::Frame& f) { f.encode_into(*send_, out_); }
    bool flush();
    // Writes only the first n bytes queued and forgets the rest (a carrier stopping mid-frame).
    bool flush_prefix(size_t n);
    // Reads and drops whatever the relay has sent, without waiting.
    void discard_input();
    // Whether the relay's first frame (its new-session notice) arrives.
    bool told_new_session(int timeout_ms = 2000);
    // The next frame from the relay, decrypted; false at the end of the carrier.
    bool next(core::Frame& f, int timeout_ms = 10000);
    void close();

private:
    int fd_ = -1;
    Bytes out_;
    std::optional<core::ChaCha20Stream> send_, recv_;
};

}  // namespace corvane::bench
