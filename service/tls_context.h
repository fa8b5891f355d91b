// The server's TLS certificate and key, and the handshake on an accepted socket.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"

struct ssl_ctx_st;
struct ssl_st;

namespace corvane::service {

class TlsContext {
public:
    static Result<std::shared_ptr<TlsContext>> create(const std::string& cert_file, const std::string& key_file);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Runs the server handshake on a blocking socket. Nothing when the peer does not complete it
    // within `limit`.
    ssl_st* accept(int fd, std::chrono::milliseconds limit) const;

private:
    explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ssl_ctx_st* ctx_;
};

}  // namespace corvane::service
