// The service's Prometheus metrics on a loopback address (prometheus-cpp): responses by status
// class, heartbeats by outcome. No per-user or per-relay labels.
#pragma once
#include <memory>
#include <string>

#include "core/result.h"

namespace corvane::service {

class ServiceMetrics {
public:
    static Result<std::unique_ptr<ServiceMetrics>> start(const std::string& address);
    virtual ~ServiceMetrics() = default;
    // An answer sent: 200 → "2xx".
    virtual void response(int status) = 0;
    virtual void heartbeat(int status) = 0;
};

}  // namespace corvane::service
