/*
 * Sets up an engine inside the test process, with a relay process and an origin server around it,
 * and records its log lines and events. SetUp prepares everything except the engine, which a test
 * starts through start_engine once it has chosen its settings. The wait functions poll until their
 * condition holds or the time is up.
 */
#include "support/engine_fixture.h"

#include <thread>

namespace corvane::testing {

EngineLog::EngineLog() {
    // The hook captures this, so the destructor has to replace it with an empty one.
    client::set_log_hook([this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
    });
}

EngineLog::~EngineLog() { client::set_log_hook({}); }

size_t EngineLog::count(const std::string& text) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
}

bool EngineLog::wait_for(const std::string& text, std::chrono::milliseconds limit, size_t min_count) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // count() takes the lock itself, and the sleep below runs without it, so the hook can add
        // lines meanwhile.
        if (count(text) >= min_count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string EngineLog::all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

void TunnelFixture::SetUp() {
    dir_ = make_temp_dir();
    // The recorders are in place before a test can start the engine, so they also see its first
    // lines and events.
    log_ = std::make_unique<EngineLog>();
    events_ = std::make_unique<EngineEvents>();
    origin_ = std::make_unique<OriginServer>();
    relay_ = std::make_unique<RelayProcess>(free_tcp_port(), std::vector<std::string>{kToken}, true);
}

void TunnelFixture::TearDown() {
    // The engine stops first, while the relay it talks to and the recorders it reports to still
    // exist.
    client::engine_stop();
    relay_.reset();
    origin_.reset();
    events_.reset();
    log_.reset();
}

void TunnelFixture::start_engine(uint32_t carriers, bool block_trackers, const std::string& token,
                                 const std::string& server) {
    socks_port_ = free_tcp_port();
    http_port_ = free_tcp_port();
    client::ClientConfig c;
    c.server = server.empty() ? relay_->address() : server;
    c.token = token;
    c.socks_listen = socks_addr();
    c.http_listen = "127.0.0.1:" + std::to_string(http_port_);
    c.carriers = carriers;
    c.block_trackers = block_trackers;
    c.request_timeout = request_timeout_;
    // Both ports are bound when the start returns; connections wait in the backlog until the
    // listeners take them.
    ASSERT_EQ(client::engine_start(std::move(c)), 0);
}

client::PoolStats TunnelFixture::stats() const {
    auto h = client::engine_current();
    // Without a current engine, the caller gets a default PoolStats.
    return h ? h->stats() : client::PoolStats{};
}

bool TunnelFixture::wait_warm(uint64_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stats().warm_carriers >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace corvane::testing
