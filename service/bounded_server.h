// The HTTP server: the library's request parsing and routing over connections we bound ourselves
// (worker count, waiting line, bytes and time per request, optional TLS).
#pragma once
#include <httplib.h>

#include <atomic>
#include <memory>

#include "service/config.h"
#include "service/tls_context.h"
#include "service/worker_pool.h"

namespace corvane::service {

class BoundedServer final : public httplib::Server {
public:
    // `tls` null: plain HTTP.
    BoundedServer(const ServiceLimits& limits, std::shared_ptr<TlsContext> tls);

    // Called with the status of every answer (from the worker's thread).
    void on_response(std::function<void(int)> observer) { observer_ = std::move(observer); }

    // Binds (port 0: any free port) with a deep listen queue; the bound port, or -1.
    int bind(const std::string& host, int port);

    // Stops accepting and ends every connection at its next wait; listen_after_bind() then returns.
    // (The library's stop() alone leaves served connections running until their time-outs.)
    void stop_serving();

private:
    bool process_and_close_socket(socket_t sock) override;
    void serve(int fd);

    const ServiceLimits limits_;
    std::shared_ptr<TlsContext> tls_;
    std::atomic<WorkerPool*> pool_{nullptr};
    std::atomic<bool> stopping_{false};
    std::function<void(int)> observer_;
};

}  // namespace corvane::service
