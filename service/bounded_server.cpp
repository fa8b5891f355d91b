#include "service/bounded_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "service/connection_stream.h"

namespace corvane::service {
namespace {

void set_timeout(int fd, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

BoundedServer::BoundedServer(const ServiceLimits& limits, std::shared_ptr<TlsContext> tls)
    : limits_(limits), tls_(std::move(tls)) {
    new_task_queue = [this] {
        auto* pool = new WorkerPool(limits_.max_connections, limits_.max_pending);
        pool_.store(pool);
        return pool;
    };
    set_payload_max_length(limits_.max_request_bytes);
    set_tcp_nodelay(true);
    // Only for the Keep-Alive header the library writes; serve() enforces both.
    set_keep_alive_max_count(limits_.keep_alive_max_requests);
    set_keep_alive_timeout(std::max(1, limits_.keep_alive_timeout_ms / 1000));
}

void BoundedServer::stop_serving() {
    stopping_ = true;
    stop();
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
    if (!WorkerPool::refusing()) serve(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

void BoundedServer::serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bounds every blocking call of the TLS record layer.
    set_timeout(fd, SO_RCVTIMEO, limits_.read_timeout_ms);
    set_timeout(fd, SO_SNDTIMEO, limits_.write_timeout_ms);

    SSL* ssl = nullptr;
    if (tls_) {
        ssl = tls_->accept(fd, std::chrono::milliseconds(limits_.request_timeout_ms));
        if (!ssl) return;
    }
    ConnectionStream stream(fd, ssl, limits_, [this] { return stopping_.load(); });
    const auto make_room = [this] {
        WorkerPool* pool = pool_.load();
        return stopping_ || (pool && pool->has_waiting());
    };
    for (size_t served = 0; served < limits_.keep_alive_max_requests; ++served) {
        if (served > 0 && !stream.wait_for_request(std::chrono::milliseconds(limits_.keep_alive_timeout_ms), make_room)) {
            break;
        }
        stream.begin_request();
        const bool last = served + 1 == limits_.keep_alive_max_requests || make_room();
        bool closed = false;
        const bool ok = process_request(stream, last, closed, nullptr);
        if (!ok || closed || stream.over_budget() || stream.broken()) break;
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace corvane::service
