// Blocking QUIC clients for load runs against the relay's QUIC side: connections from a chosen
// loopback address, a login, and a probe that times how long a member takes to get in.
#pragma once
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "join_times.h"
#include "net/quic/quic_transport.h"

namespace corvane::bench {

class QuicClients {
public:
    // The relay's QUIC side on 127.0.0.1:port, its certificate signed by the CA in `ca_file`
    // for `server_name`.
    QuicClients(uint16_t port, std::string ca_file, std::string server_name);
    ~QuicClients();
    QuicClients(const QuicClients&) = delete;
    QuicClients& operator=(const QuicClients&) = delete;

    // A connection from `source` (any 127.x.y.z), or null when the relay refused it or the
    // handshake did not finish within 5 s.
    std::shared_ptr<quic::Connection> connect(const std::string& source);
    // Logs in on a new stream; true when the relay answered "OK".
    bool log_in(const std::shared_ptr<quic::Connection>& c, const std::string& token);
    // Opens a stream before any login and writes `bytes` of junk on it, then asks for a
    // second stream; true when the relay still keeps the connection open afterwards.
    bool streams_first(const std::shared_ptr<quic::Connection>& c, size_t bytes);

private:
    asio::io_context io_{2};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    asio::ip::udp::endpoint relay_;
    quic::ClientSettings settings_;
};

// A member connecting and logging in over QUIC every 500 ms: how long it takes, and how often
// it fails.
class QuicJoinProbe {
public:
    QuicJoinProbe(QuicClients& clients, std::string token);
    ~QuicJoinProbe();
    // The figures since the last call.
    JoinSummary next_phase();

private:
    void run();

    QuicClients& clients_;
    const std::string token_;
    std::mutex m_;
    JoinTimes times_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace corvane::bench
