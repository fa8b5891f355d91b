// A real local HTTP origin for end-to-end tests: deterministic downloads, hashed uploads.
//   GET  /bytes/N   N pseudo-random bytes (incompressible)
//   GET  /text/N    N bytes of repetitive text (compressible)
//   POST /sha256    replies with the hex SHA-256 of the request body
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "core/bytes.h"

namespace corvane::testing {

corvane::Bytes origin_bytes(size_t n);
corvane::Bytes origin_text(size_t n);
std::string sha256_hex(corvane::ByteView data);

class OriginServer {
public:
    OriginServer();
    ~OriginServer();
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    void accept_loop();
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace corvane::testing
