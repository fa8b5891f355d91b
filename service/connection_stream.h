// One accepted connection (plain or TLS) as the HTTP library reads it, with the bounds the
// library itself lacks: bytes per request, a deadline per request, silence and write time-outs.
#pragma once
#include <httplib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "service/request_head.h"

#include "service/config.h"

struct ssl_st;

namespace corvane::service {

class ConnectionStream final : public httplib::Stream {
public:
    // `ssl` may be null (plain HTTP); the stream does not own the socket or the TLS session.
    // Waits end early once `stopping` says so.
    ConnectionStream(int fd, ssl_st* ssl, const ServiceLimits& limits, std::function<bool()> stopping);

    // Starts a new request: a fresh byte budget and deadline.
    void begin_request();
    // True when the request being read went past its byte budget.
    bool over_budget() const { return over_budget_; }
    // A read or write failed or timed out; the connection cannot carry another request.
    bool broken() const { return broken_; }
    // Reads ahead until the request head is complete and checks its framing. An error: the
    // head is ambiguous and must be refused. A value with `complete` false: the head ran past
    // the byte budget, the deadline or the connection; the library then meets the same end.
    struct Head {
        bool complete = false;
        HeadFraming framing;
    };
    Result<Head> read_head();
    // Waits for the next request on a kept-alive connection. False when the wait ran out or
    // `give_up` said to stop waiting (checked several times a second).
    bool wait_for_request(std::chrono::milliseconds limit, const std::function<bool()>& give_up);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

private:
    // Bytes ready for the library: read ahead, or received and not yet handed on.
    bool buffered() const;
    // Bytes received from the socket (or the TLS session) and not yet read ahead or handed on.
    bool received() const;
    bool poll_for(short events, int timeout_ms) const;
    ssize_t fill();

    int fd_;
    ssl_st* ssl_;
    const ServiceLimits& limits_;
    std::function<bool()> stopping_;
    char buf_[4096];
    std::string ahead_;  // bytes read by read_head() and not yet handed to the library
    std::optional<ssize_t> ahead_end_;  // how the connection ended while read_head() read
    size_t buf_pos_ = 0;
    size_t buf_len_ = 0;
    size_t request_bytes_ = 0;
    bool over_budget_ = false;
    bool broken_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace corvane::service
