// Local stand-ins for airline portals: an HTTP server with fixed answers, and a TCP server that
// takes requests and answers slowly or never, counting the connections the client gave up.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::inflight::testing {

class PortalServer {
public:
    PortalServer();
    ~PortalServer();

    // GET `path` answers `status` with `body`, after `delay`.
    void answer(const std::string& path, int status, std::string body,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                const std::string& type = "application/json");
    // GET `path` redirects to `location`.
    void redirect(const std::string& path, const std::string& location);
    std::string url(const std::string& path) const;
    int hits(const std::string& path) const;

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<std::pair<std::string, int>> hits_;
};

class StallingServer {
public:
    enum class Mode {
        Silent,   // reads the request, never answers
        Trickle,  // answers with headers, then one body byte every 100 ms, forever
    };
    explicit StallingServer(Mode mode);
    ~StallingServer();

    std::string url(const std::string& path) const;
    int accepted() const { return accepted_; }
    int closedByClient() const { return closed_by_client_; }

private:
    void acceptLoop();
    void serve(int fd);

    Mode mode_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_by_client_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

}  // namespace corvane::inflight::testing
