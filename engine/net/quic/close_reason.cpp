/*
 * Turns a QUIC close record into one readable line, choosing first by the kind of close and then,
 * for the remaining kinds, by error code.
 */
#include "net/quic/close_reason.h"

#include <cstdio>

#include "net/quic/tls_context.h"

namespace corvane::quic {
namespace {

// The reason is the peer's text, so bytes outside printable ASCII become '?', one for each byte; a
// newline cannot split a log line.
std::string printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(p[i] >= 0x20 && p[i] < 0x7f ? char(p[i]) : '?');
    return s;
}

}  // namespace

std::string describe_close(const ngtcp2_connection_close_error& e) {
    std::string reason = e.reasonlen ? printable(e.reason, e.reasonlen) : "";
    std::string tail = reason.empty() ? "" : ": " + reason;
    switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        return "application close " + std::to_string(e.error_code) + tail;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
        return "idle time-out";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
        return "version negotiation failed";
    default:
        break;
    }
    if (e.error_code == 0) return "closed by peer" + tail;
    // QUIC carries TLS alerts as 0x100 plus the alert number: 0x12a has low byte 0x2a, alert 42, a
    // bad certificate.
    if ((e.error_code & ~uint64_t(0xff)) == NGTCP2_CRYPTO_ERROR)
        return "peer refused the TLS handshake: " + alert_text(unsigned(e.error_code & 0xff)) + tail;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(e.error_code));
    return std::string("transport error ") + hex + tail;
}

}  // namespace corvane::quic
