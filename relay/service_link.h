// The relay's connection to the service for one heartbeat: plain TCP, or TLS with the
// service's certificate checked against the system's trust store and an optional CA file, for
// the host name or address the relay was given.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::relay {

struct ServiceEndpoint {
    std::string host;  // a name, or an IPv4 or IPv6 literal (without brackets)
    uint16_t port = 0;
    bool tls = false;
    std::string ca_file;  // with tls: trusted beside the system's store (unused without)
};

class ServiceLink {
public:
    // Loads the trust anchors once; an unreadable CA file is a Config error here, not later.
    static Result<std::unique_ptr<ServiceLink>> open(ServiceEndpoint at);
    ~ServiceLink();
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    // Sends `request` on a new connection and reads until the service closes it (at most
    // `max_answer` bytes), each step bounded by `timeout_ms`. Io errors say which step failed.
    Result<std::string> exchange(std::string_view request, size_t max_answer, int timeout_ms) const;

    const ServiceEndpoint& endpoint() const { return at_; }

private:
    explicit ServiceLink(ServiceEndpoint at) : at_(std::move(at)) {}
    ServiceEndpoint at_;
    void* credentials_ = nullptr;  // gnutls_certificate_credentials_t with tls
};

}  // namespace corvane::relay
