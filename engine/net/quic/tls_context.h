// TLS for QUIC connections (GnuTLS): trust and certificates, and one session per connection,
// TLS 1.3 only with ALPN "crq1".
#pragma once
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>

#include "core/result.h"
#include "net/quic/quic_transport.h"

namespace corvane::quic {

// One certificate credential, freed with the last connection using it.
struct Credentials {
    gnutls_certificate_credentials_t cred = nullptr;
    Credentials() { gnutls_certificate_allocate_credentials(&cred); }
    ~Credentials() { gnutls_certificate_free_credentials(cred); }
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
};

// Trust anchors for verifying a server: the system store and/or the CA file. Shared by every
// connection with the same trust settings (loading the system store costs milliseconds).
Result<std::shared_ptr<Credentials>> client_credentials(const ClientSettings& cs);
// The server's certificate chain and key.
Result<std::shared_ptr<Credentials>> server_credentials(const ServerSettings& ss);

// A session for one connection, configured for QUIC; its pointer is `ref`, through which the
// crypto helpers find the connection. The caller owns the session (gnutls_deinit).
// The client session verifies the chain and `server_name`, and sends it as SNI.
Result<gnutls_session_t> new_client_session(const std::string& server_name, const Credentials& cred,
                                            ngtcp2_crypto_conn_ref* ref);
Result<gnutls_session_t> new_server_session(const Credentials& cred, ngtcp2_crypto_conn_ref* ref);

// The handshake settled on "crq1".
bool alpn_selected(gnutls_session_t tls);

// "alert 42 (Bad certificate)".
std::string alert_text(unsigned alert);
// Why a handshake failed: the certificate check's verdict if it failed, else the alert.
std::string handshake_failure_text(gnutls_session_t tls, unsigned alert);

}  // namespace corvane::quic
