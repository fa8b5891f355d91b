// The first tier: one long-lived QUIC connection to the current relay, logged in with the
// access token, kept alive and handed over to faster relays by a supervisor task.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/base/path_reporter.h"
#include "client/base/whole_ms.h"
#include "client/base/reports.h"
#include "client/base/shutdown_signal.h"
#include "client/quic_settings/quic_config.h"
#include "net/quic/quic_transport.h"
#include "core/result.h"

namespace corvane::client {

inline constexpr std::string_view kErrQuicTimeout = "quic connect/auth timeout";
inline constexpr std::string_view kErrQuicAuthRejected = "quic auth rejected";
inline constexpr std::string_view kErrQuicNotConnected = "quic not connected";
// The reason a relay gives when it closes a connection whose login it refused.
inline constexpr std::string_view kRelayLoginRefused = "login refused";

struct QuicClientOpts {
    std::string server;
    std::vector<std::string> servers;
    std::string token;
};

using QuicConnection = std::shared_ptr<quic::Connection>;

struct ProxyStreamHalves {
    std::shared_ptr<quic::Stream> stream;  // one object serves as both halves
};

class QuicSession : public std::enable_shared_from_this<QuicSession> {
public:
    static std::shared_ptr<QuicSession> create(QuicClientOpts opts, QuicTimings timings = {});

    asio::awaitable<Result<QuicConnection>> connect_once(std::chrono::milliseconds limit);
    asio::awaitable<Result<QuicConnection>> connect_to(std::string pop, std::chrono::milliseconds limit);
    void set_initial_connection(QuicConnection conn);
    void spawn_supervisor(asio::any_io_executor ex);

    // `opened` runs as soon as the stream is open and its header queued, on whatever thread
    // did that, before this returns (to answer the local program without another hand-off).
    asio::awaitable<Result<std::shared_ptr<quic::Stream>>> open_proxy_stream(std::string host, uint16_t port,
                                                                              std::function<void()> opened = {});

    void force_reconnect();
    void shutdown();
    asio::awaitable<void> wait_stopped();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    PoolStats stats() const;
    PathReporter& path() { return path_; }
    // A connect or login to `pop` failed: refused token or no answer.
    void report_failure(const std::string& pop, const Error& error);

    const std::shared_ptr<ShutdownSignal>& stop_signal() const { return stop_signal_; }
    const QuicTimings& timings() const { return timings_; }

    std::atomic<uint64_t> total_streams{0};
    // Proxy streams whose handle is still held; shared with the handles, which may outlive us.
    std::shared_ptr<std::atomic<uint64_t>> open_streams = std::make_shared<std::atomic<uint64_t>>(0);
    std::atomic<uint64_t> tx_bytes{0};
    std::atomic<uint64_t> rx_bytes{0};

private:
    QuicSession(QuicClientOpts opts, QuicTimings timings);
    asio::awaitable<void> supervise();
    asio::awaitable<Result<QuicConnection>> connect_and_login(std::string pop);
    QuicConnection current_conn() const;
    std::string current_pop();
    void install(std::string pop, QuicConnection conn);

    QuicClientOpts opts_;
    QuicTimings timings_;
    std::shared_ptr<ShutdownSignal> stop_signal_ = std::make_shared<ShutdownSignal>();
    mutable std::shared_mutex pop_mu_;
    std::string current_pop_;
    mutable std::shared_mutex conn_mu_;
    QuicConnection conn_;
    std::atomic<bool> stopped_{false};
    PathReporter path_{"quic-bbr"};
};


}  // namespace corvane::client
