/*
 * Builds a server-side TLS context from a certificate and key, then runs handshakes on accepted
 * sockets under a time limit. create checks that the two files load and match before it returns a
 * context, so a bad pair shows up as a Config error and not at the first connection. accept hands
 * the finished session to the caller, who must free it.
 */
#include "service/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <openssl/ssl.h>

namespace corvane::service {
namespace {
std::string openssl_error() {
    const unsigned long e = ERR_get_error();
    if (e == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}
}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(const std::string& cert_file, const std::string& key_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return make_error(ErrorCategory::Config, "cannot create TLS context: " + openssl_error());
    // Owns ctx from here on, so each early return below frees it through the destructor.
    std::shared_ptr<TlsContext> out(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
        return make_error(ErrorCategory::Config, "cannot load certificate " + cert_file + ": " + openssl_error());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        return make_error(ErrorCategory::Config, "cannot load key " + key_file + ": " + openssl_error());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        return make_error(ErrorCategory::Config, "key " + key_file + " does not match certificate " + cert_file);
    }
    return out;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

ssl_st* TlsContext::accept(int fd, std::chrono::milliseconds limit) const {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    // Non-blocking for the handshake alone, so that the whole of it fits in `limit`.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // One deadline for all rounds: with a limit of 5000 ms, a first wait of 3000 ms leaves at most
    // 2000 for the next.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool done = false;
    for (;;) {
        const int rc = SSL_accept(ssl);
        if (rc == 1) {
            done = true;
            break;
        }
        const int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // A handshake can stall in either direction, so the wait follows what OpenSSL asked for.
        pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
    ::fcntl(fd, F_SETFL, flags);
    if (!done) {
        // OpenSSL's error queue belongs to the thread; leftovers would be taken for errors of the
        // next connection it handles.
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

}  // namespace corvane::service
