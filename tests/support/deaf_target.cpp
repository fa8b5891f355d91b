/*
 * Plays the two ends of an upload that gets stuck: a listener that takes one connection and leaves
 * it unread, and a client that pushes data at it through a proxy. Each end works on its own
 * thread, and each destructor joins its thread before the sockets go.
 */
#include "support/deaf_target.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/loopback.h"
#include "support/raw_client.h"

namespace corvane::testing {

DeafTarget::DeafTarget() {
    fd_ = listen_loopback(port_, 8);
    int small = 4096;  // inherited by the accepted socket
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    thread_ = std::thread([this] {
        pollfd p{fd_, POLLIN, 0};
        // The time limit lets the destructor's join end even when nobody connects.
        if (::poll(&p, 1, 20000) > 0) conn_ = ::accept(fd_, nullptr, nullptr);
    });
}

DeafTarget::~DeafTarget() {
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
}


StalledUpload::StalledUpload(uint16_t http_proxy_port, const DeafTarget& target)
    : client_(std::make_unique<RawClient>(http_proxy_port)) {
    client_->send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
    // The expected reply is exactly 39 bytes long, blank line included.
    connected_ = client_->read_exact(39) == "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (!connected_) return;
    writer_ = std::thread([this] {
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 512 && !stop_.load(); ++i)  // 32 MiB, far beyond every window
            if (!client_->send(chunk)) {
                failed_ = !stop_.load();
                break;
            }
    });
}

StalledUpload::~StalledUpload() {
    // Set before the shutdown, so that the write it breaks is not recorded in failed_.
    stop_ = true;
    client_->shutdown_both();
    if (writer_.joinable()) writer_.join();
}

}  // namespace corvane::testing
