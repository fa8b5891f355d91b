// An in-process engine against a real relay process and a real local origin.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/lib/engine.h"
#include "client/base/log.h"
#include "support/engine_events.h"
#include "support/origin_server.h"
#include "support/process.h"

namespace corvane::testing {

// Collects the engine's log lines for the lifetime of the object.
class EngineLog {
public:
    EngineLog();
    ~EngineLog();
    size_t count(const std::string& text) const;
    bool wait_for(const std::string& text, std::chrono::milliseconds limit, size_t min_count = 1) const;
    std::string all() const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

class TunnelFixture : public ::testing::Test {
protected:
    static constexpr const char* kToken = "e2e-access-token-7f3a";

    void SetUp() override;
    void TearDown() override;

    // Starts the engine on fresh loopback ports against the relay, or against `server` when given.
    void start_engine(uint32_t carriers, bool block_trackers = false, const std::string& token = kToken,
                      const std::string& server = "");
    bool wait_warm(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    client::PoolStats stats() const;

    std::string socks_addr() const { return "127.0.0.1:" + std::to_string(socks_port_); }
    std::string http_proxy() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

    std::string dir_;
    std::unique_ptr<EngineLog> log_;
    std::unique_ptr<EngineEvents> events_;
    std::unique_ptr<OriginServer> origin_;
    std::unique_ptr<RelayProcess> relay_;
    // What start_engine gives the engine as its request time-out.
    std::chrono::milliseconds request_timeout_{30'000};
    uint16_t socks_port_ = 0;
    uint16_t http_port_ = 0;
};

}  // namespace corvane::testing
