// The relay server: accepts carriers on one address and runs them on a pool of threads.
#pragma once
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "core/result.h"
#include "relay/carrier.h"
#include "relay/limits.h"
#include "relay/log.h"
#include "relay/relay_load.h"
#include "relay/token_set.h"

namespace corvane::relay {

struct RelayContext;
class SessionRegistry;

struct RelayConfig {
    asio::ip::tcp::endpoint listen;
    TokenSet tokens;
    bool allow_private_targets = false;
    bool log_streams = false;
    bool accept_previous_hello = false;
    RelayLimits limits;
    LogSink log_sink = stderr_log_sink();
};

class RelayServer {
public:
    explicit RelayServer(RelayConfig config);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Binds, logs "listening on ADDR" and runs the relay on `threads` threads.
    // Returns the bound address (the real port when 0 was asked for).
    Result<asio::ip::tcp::endpoint> start(unsigned threads);
    // Closes every carrier and target connection and stops the threads. Any thread; once.
    void stop();
    // Joins the threads; not from one of them.
    void wait();

    size_t session_count() const;
    // Closes the sessions of tokens `refused` names (by carrier secret); how many.
    size_t close_sessions_where(const std::function<bool(const core::Digest& secret)>& refused);
    // One line of what the relay holds now; see load_report() in relay_load.h.
    std::string load_report() const;
    // Shared with the QUIC side, which adds its own counts.
    std::shared_ptr<RelayLoad> load() const;

    // Connections taken from the listen queue per wake-up of the accept loop. One per wake-up
    // falls behind a connection flood on a busy relay: every wake-up waits its turn behind the
    // streams' work, and honest clients queue behind the flood for seconds.
    static constexpr size_t kAcceptBatch = 64;
    static constexpr size_t kCarrierDescriptors = Carrier::kDescriptors;

private:
    asio::awaitable<void> accept_loop();
    // Checks one accepted connection against the budgets and starts serving it, or closes it.
    void admit(asio::ip::tcp::socket sock);
    asio::awaitable<void> flush_refusals();

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> accept_strand_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint listen_;
    std::shared_ptr<RelayContext> ctx_;
    std::shared_ptr<const TokenSet> tokens_;
    std::shared_ptr<SessionRegistry> registry_;
    std::vector<std::thread> threads_;
    std::mutex stop_m_;
    bool stopped_ = false;
};


}  // namespace corvane::relay
