/*
 * Builds the GnuTLS credentials and sessions that QUIC connections run their handshake on, and
 * turns handshake failures into text. Credentials come first, from a process-wide cache for
 * clients or freshly loaded for a server. Both kinds of session then go through one shared setup,
 * after which each side adds its ALPN rules and the client its name checks. Errors come back as
 * results, and a session that fails in the shared setup is freed there.
 */
#include "net/quic/tls_context.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <map>
#include <mutex>

namespace corvane::quic {
namespace {

// Versions and ciphers are cleared from NORMAL and added back one by one, so only those named here
// can be negotiated. Compatibility mode is off because QUIC forbids the TLS 1.3 middlebox
// compatibility handshake.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

gnutls_datum_t alpn_datum() {
    // The cast only satisfies the non-const field of gnutls_datum_t; the datum points straight at
    // kAlpn and owns nothing.
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())), unsigned(kAlpn.size())};
}

// gnutls_init, the TLS 1.3 priorities and the QUIC hooks for one side.
Result<gnutls_session_t> new_session(bool server, const Credentials& cred, ngtcp2_crypto_conn_ref* ref) {
    gnutls_session_t tls = nullptr;
    // With GNUTLS_NO_TICKETS the server issues no session tickets, so clients get none to resume
    // from.
    if (gnutls_init(&tls, server ? GNUTLS_SERVER | GNUTLS_NO_TICKETS : GNUTLS_CLIENT) != 0)
        return make_error(ErrorCategory::Io, "gnutls_init failed");
    if (int rv = gnutls_priority_set_direct(tls, kPriority, nullptr); rv != 0) {
        gnutls_deinit(tls);
        return make_error(ErrorCategory::Config, std::string("TLS priority: ") + gnutls_strerror(rv));
    }
    int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                            : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (configured != 0) {
        gnutls_deinit(tls);
        return make_error(ErrorCategory::Io, "cannot configure the TLS session for QUIC");
    }
    gnutls_session_set_ptr(tls, ref);
    // GnuTLS stores the pointer, not a copy, so the Credentials object must outlive the session.
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred.cred);
    return tls;
}

}  // namespace

Result<std::shared_ptr<Credentials>> client_credentials(const ClientSettings& cs) {
    static std::mutex mu;
    static std::map<std::pair<bool, std::string>, std::shared_ptr<Credentials>> cache;
    // Held through the load as well, so two first callers with the same settings cannot both read
    // the trust store; the second waits and finds the entry.
    std::lock_guard lk(mu);
    auto key = std::make_pair(cs.use_system_trust, cs.ca_file);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto c = std::make_shared<Credentials>();
    if (cs.use_system_trust) (void)gnutls_certificate_set_x509_system_trust(c->cred);
    if (!cs.ca_file.empty()) {
        int rv = gnutls_certificate_set_x509_trust_file(c->cred, cs.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
        // The call returns the number of certificates loaded, so 0 means a readable file with none
        // in it and is refused too. Returning here skips the emplace, so a failed load is not
        // cached and the next call tries again.
        if (rv <= 0)
            return make_error(ErrorCategory::Config, "cannot load CA file " + cs.ca_file + ": " +
                                                         (rv < 0 ? gnutls_strerror(rv) : "no certificates"));
    }
    cache.emplace(key, c);
    return c;
}

Result<std::shared_ptr<Credentials>> server_credentials(const ServerSettings& ss) {
    auto cred = std::make_shared<Credentials>();
    int rv = gnutls_certificate_set_x509_key_file(cred->cred, ss.cert_file.c_str(), ss.key_file.c_str(),
                                                  GNUTLS_X509_FMT_PEM);
    if (rv < 0)
        return make_error(ErrorCategory::Config, "cannot load certificate " + ss.cert_file + " / key " +
                                                     ss.key_file + ": " + gnutls_strerror(rv));
    return cred;
}

Result<gnutls_session_t> new_client_session(const std::string& server_name, const Credentials& cred,
                                            ngtcp2_crypto_conn_ref* ref) {
    auto tls = new_session(false, cred, ref);
    if (!tls) return tls;
    gnutls_datum_t alpn = alpn_datum();
    gnutls_alpn_set_protocols(*tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_server_name_set(*tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    // Makes GnuTLS check the chain and host name during the handshake and abort on a mismatch. It
    // keeps the pointer it is given, so the caller's server_name must stay alive and unchanged
    // while the session can still handshake.
    gnutls_session_set_verify_cert(*tls, server_name.c_str(), 0);
    return tls;
}

Result<gnutls_session_t> new_server_session(const Credentials& cred, ngtcp2_crypto_conn_ref* ref) {
    auto tls = new_session(true, cred, ref);
    if (!tls) return tls;
    gnutls_datum_t alpn = alpn_datum();
    gnutls_alpn_set_protocols(*tls, &alpn, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    return tls;
}

bool alpn_selected(gnutls_session_t tls) {
    // Without a negotiated protocol the getter fails and the answer is false. The size is compared
    // before the bytes, so a longer name that merely starts with kAlpn does not match.
    gnutls_datum_t proto{};
    return gnutls_alpn_get_selected_protocol(tls, &proto) == 0 && proto.size == kAlpn.size() &&
           std::memcmp(proto.data, kAlpn.data(), kAlpn.size()) == 0;
}

std::string alert_text(unsigned alert) {
    const char* name = gnutls_alert_get_strname(gnutls_alert_description_t(alert));
    return "alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : "");
}

std::string handshake_failure_text(gnutls_session_t tls, unsigned alert) {
    // A null session counts as status 0, so the text then comes from the alert alone.
    unsigned status = tls ? gnutls_session_get_verify_cert_status(tls) : 0;
    if (status == 0) return "TLS handshake failed: " + alert_text(alert);
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0)
        return "certificate verification failed";
    std::string text = "certificate verification failed: " + std::string(reinterpret_cast<char*>(out.data), out.size);
    // GnuTLS allocated the printed text; it is copied into the string above before being released
    // here.
    gnutls_free(out.data);
    return text;
}

}  // namespace corvane::quic
