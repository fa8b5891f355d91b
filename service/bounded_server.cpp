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

// Connections the kernel holds for us while every worker is busy. The library's 5 left a
// burst of a few thousand clients mostly reset; the kernel caps this at net.core.somaxconn.
constexpr int kListenBacklog = 4096;

// The status of the last response written on this thread (set by the logger hook).
thread_local int t_last_status = 0;
thread_local bool t_last_closes = false;

std::string refusal_response(const std::string& why) {
    const std::string body = nlohmann::json{{"error", why}}.dump();
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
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
    set_logger([this](const httplib::Request&, const httplib::Response& res) {
        if (observer_) observer_(res.status);
        t_last_status = res.status;
        t_last_closes = res.get_header_value("Connection") == "close";
    });
}

int BoundedServer::bind(const std::string& host, int port) {
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    // Listening again on a listening socket only changes its backlog.
    if (bound > 0) ::listen(svr_sock_, kListenBacklog);
    return bound;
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
        auto head = stream.read_head();
        if (!head) {
            // Framing two parsers could read two ways: answered, and nothing more read.
            const std::string reply = refusal_response(head.error().message);
            stream.write(reply.data(), reply.size());
            break;
        }
        const bool last = served + 1 == limits_.keep_alive_max_requests || make_room();
        bool closed = false;
        t_last_status = 0;
        t_last_closes = false;
        const bool ok = process_request(stream, last, closed, nullptr);
        if (!ok || closed || stream.over_budget() || stream.broken()) break;
        // After a refusal the rest of the request (a body, say) is never read as the next one.
        if (t_last_status >= 400 || t_last_closes) break;
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace corvane::service
