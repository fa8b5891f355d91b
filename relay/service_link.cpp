/*
 * Sends one request to a service and returns its whole answer, over plain TCP or TLS. open()
 * prepares the certificate credentials once; exchange() then makes a new connection per call, runs
 * the plain or the TLS variant and closes the socket. An answer ends when the peer closes the
 * connection, so a request has to lead the service to do that. The calls block the calling thread,
 * and the time-out bounds single socket operations, not the exchange as a whole.
 */
#include "relay/service_link.h"

#include <gnutls/gnutls.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace corvane::relay {

namespace {

Error io(const std::string& why) { return make_error(ErrorCategory::Io, why); }

// A connected socket to host:port with send and receive time-outs, or -1.
int connect_to(const ServiceEndpoint& at, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(at.host.c_str(), std::to_string(at.port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // Tries the resolved addresses in order and stops at the first that connects.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. The
        // options are set before connect() because on Linux the send time-out limits that call
        // too.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Needed for the loop to go on to the next address, and so that a closed descriptor
            // number is not returned.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// AI_NUMERICHOST makes getaddrinfo() parse the text without a name lookup, for IPv4 and IPv6
// alike.
bool is_address(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const bool numeric = ::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0;
    if (found) ::freeaddrinfo(found);
    return numeric;
}

Result<std::string> exchange_plain(int fd, std::string_view request, size_t max_answer) {
    for (size_t sent = 0; sent < request.size();) {
        // send() may take just part of the request, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return io("send failed");
        sent += size_t(n);
    }
    std::string answer;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) return io("no answer in time");
        answer.append(buf, size_t(n));
        // Tested after the append, so an answer of exactly max_answer bytes passes. With a limit
        // of 20000, a first read of 16384 is kept and a second full one makes 32768 and fails.
        if (answer.size() > max_answer) return io("answer too long");
    }
    return answer;
}

Result<std::string> exchange_tls(int fd, const ServiceEndpoint& at, gnutls_certificate_credentials_t creds,
                                 std::string_view request, size_t max_answer, int timeout_ms) {
    gnutls_session_t s = nullptr;
    if (gnutls_init(&s, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS) return io("TLS: cannot start a session");
    // Frees the session on each return path below. The descriptor stays with the caller.
    struct Close {
        gnutls_session_t s;
        ~Close() { gnutls_deinit(s); }
    } close_session{s};
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
    // A name goes in the handshake; a name or an address must be what the certificate is for.
    if (!is_address(at.host)) gnutls_server_name_set(s, GNUTLS_NAME_DNS, at.host.data(), at.host.size());
    // Makes the handshake itself check the certificate chain and the host. GnuTLS keeps the
    // pointer rather than a copy, so at.host must outlive the session.
    gnutls_session_set_verify_cert(s, at.host.c_str(), 0);
    gnutls_transport_set_int(s, fd);
    gnutls_handshake_set_timeout(s, unsigned(timeout_ms));
    int r;
    do {
        // Non-fatal results mean the handshake should be called again.
        r = gnutls_handshake(s);
    } while (r < 0 && !gnutls_error_is_fatal(r));
    if (r < 0) {
        if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            gnutls_datum_t why{};
            const unsigned status = gnutls_session_get_verify_cert_status(s);
            std::string text = "the service's certificate is not trusted";
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &why, 0) == 0) {
                text += std::string(": ") + reinterpret_cast<const char*>(why.data);
                // The status text was allocated by GnuTLS and must be freed with its own function.
                gnutls_free(why.data);
            }
            return io("TLS: " + text);
        }
        return io(std::string("TLS: ") + gnutls_strerror(r));
    }
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = gnutls_record_send(s, request.data() + sent, request.size() - sent);
        // sent has not moved, so the retry passes the same data and size, as GnuTLS requires after
        // an interrupted send.
        if (n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) return io("send failed");
        sent += size_t(n);
    }
    std::string answer;
    char buf[16384];
    for (;;) {
        const ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
        if (n == GNUTLS_E_INTERRUPTED) continue;
        // A server that closes without close_notify after a whole answer: the HTTP parse decides.
        if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) break;
        // GNUTLS_E_AGAIN here is the socket's receive time-out running out.
        if (n < 0) return io(n == GNUTLS_E_AGAIN ? "no answer in time" : std::string("TLS: ") + gnutls_strerror(int(n)));
        answer.append(buf, size_t(n));
        if (answer.size() > max_answer) return io("answer too long");
    }
    // Sends close_notify without waiting for the peer's.
    gnutls_bye(s, GNUTLS_SHUT_WR);
    return answer;
}

}  // namespace

Result<std::unique_ptr<ServiceLink>> ServiceLink::open(ServiceEndpoint at) {
    std::unique_ptr<ServiceLink> link(new ServiceLink(std::move(at)));
    if (!link->at_.tls) return link;  // a CA file without https is refused with the flags
    gnutls_certificate_credentials_t creds = nullptr;
    if (gnutls_certificate_allocate_credentials(&creds) != GNUTLS_E_SUCCESS)
        return make_error(ErrorCategory::Io, "TLS: cannot allocate credentials");
    // Stored at once, so that the error return below frees the credentials through the link's
    // destructor.
    link->credentials_ = creds;
    // The system's store may be empty on a minimal machine; the CA file then carries the trust.
    (void)gnutls_certificate_set_x509_system_trust(creds);
    // The call returns the number of certificates loaded, so a file that can be read but holds
    // none is refused as well.
    if (!link->at_.ca_file.empty() &&
        gnutls_certificate_set_x509_trust_file(creds, link->at_.ca_file.c_str(), GNUTLS_X509_FMT_PEM) <= 0)
        return make_error(ErrorCategory::Config, "cannot read a CA certificate from " + link->at_.ca_file);
    return link;
}

ServiceLink::~ServiceLink() {
    if (credentials_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
}

Result<std::string> ServiceLink::exchange(std::string_view request, size_t max_answer, int timeout_ms) const {
    const int fd = connect_to(at_, timeout_ms);
    if (fd < 0) return io("service unreachable");
    // Both variants return before the close below, so the TLS session is torn down while its
    // descriptor is still open.
    auto answer = at_.tls ? exchange_tls(fd, at_, static_cast<gnutls_certificate_credentials_t>(credentials_), request,
                                         max_answer, timeout_ms)
                          : exchange_plain(fd, request, max_answer);
    ::close(fd);
    return answer;
}

}  // namespace corvane::relay
