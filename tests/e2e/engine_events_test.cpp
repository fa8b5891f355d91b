// The engine's events, as a program embedding it sees them, against a real relay: each change of
// what the tunnel can do is told once, and the statistics say the same.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "client/corvane.h"
#include "client/lib/engine_runtime.h"
#include "client/pool/carrier_pool.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

auto with(const char* key, json value) {
    return [key, value](const json& e) { return e.contains(key) && e[key] == value; };
}

TEST_F(TunnelFixture, StripedTierTellsReadyCarriersLossAndReturn) {
    start_engine(3);
    ASSERT_TRUE(events_->wait_for("ready", 15s)) << events_->kinds() << "\n" << log_->all();
    json ready = events_->all()[0];
    for (const auto& e : events_->all())
        if (e.value("event", "") == "ready") ready = e;
    EXPECT_EQ(ready, (json{{"event", "ready"}, {"tier", "tcp-striped"}, {"relay", relay_->address()}}));
    ASSERT_TRUE(events_->wait_for("carriers", 10s, 1, with("warm", 3))) << events_->kinds();
    EXPECT_EQ(stats().warm_carriers, 3u);
    EXPECT_EQ(stats().state, "ready");
    EXPECT_EQ(events_->count("starting"), 1u);
    EXPECT_EQ(events_->count("ready"), 1u) << "one ready, however many carriers come up";

    relay_->kill();
    ASSERT_TRUE(events_->wait_for("reconnecting", 10s, 1, with("tier", "tcp-striped"))) << events_->kinds();
    ASSERT_TRUE(events_->wait_for("carriers", 10s, 1, with("warm", 0))) << events_->kinds();
    ASSERT_TRUE(events_->wait_for("relay_unreachable", 15s, 1, with("relay", relay_->address())))
        << events_->kinds();
    EXPECT_EQ(stats().warm_carriers, 0u);
    EXPECT_EQ(stats().state, "relay_unreachable");
    EXPECT_EQ(events_->count("auth_refused"), 0u) << "a relay that is gone did not refuse the token";

    relay_->restart();
    ASSERT_TRUE(events_->wait_for("ready", 20s, 2)) << events_->kinds();
    EXPECT_EQ(stats().state, "ready");

    client::engine_stop();
    EXPECT_EQ(events_->count("stopped"), 1u);
    EXPECT_EQ(events_->all().back()["event"], "stopped");
}

TEST_F(TunnelFixture, StripedTierTellsARefusedTokenAndIsNeverReady) {
    start_engine(2, false, "not-the-relays-token");
    ASSERT_TRUE(events_->wait_for("auth_refused", 15s, 1, with("relay", relay_->address())))
        << events_->kinds() << "\n" << log_->all();
    EXPECT_EQ(events_->count("ready"), 0u);
    EXPECT_EQ(events_->count("relay_unreachable"), 0u);
    EXPECT_EQ(stats().warm_carriers, 0u);
    EXPECT_EQ(stats().state, "auth_refused");
    // Told once, not at every retry (the retries' de-duplication itself is a unit test).
    EXPECT_EQ(events_->count("auth_refused"), 1u) << events_->kinds();
}

TEST_F(TunnelFixture, NoRelayListeningIsUnreachable) {
    start_engine(2, false, kToken, "127.0.0.1:" + std::to_string(free_tcp_port()));
    ASSERT_TRUE(events_->wait_for("relay_unreachable", 20s)) << events_->kinds() << "\n" << log_->all();
    EXPECT_FALSE(events_->all().back().value("error", "").empty());
    EXPECT_EQ(events_->count("ready"), 0u);
    EXPECT_EQ(events_->count("auth_refused"), 0u);
}

// A relay over its limit for one token answers the hello with RESET of stream 0: the engine
// does not mistake that for a refused token.
TEST(EngineEventsOverLimits, ARelayOverItsSessionLimitIsNotARefusedToken) {
    EngineEvents events;
    const char* token = "limits-token";
    RelayProcess relay(free_tcp_port(), {token}, false, {"--max-sessions-per-token", "1"});
    // The engine holds the token's one session...
    client::ClientConfig first;
    first.server = relay.address();
    first.token = token;
    first.carriers = 1;
    ASSERT_EQ(client::engine_start(first), 0);
    ASSERT_TRUE(events.wait_for("ready", 15s)) << events.kinds();
    // ...so a second pool of the same token (a session id of its own) is over the limit.
    client::EngineRuntime runtime(1);
    ASSERT_TRUE(runtime.start());
    auto second = client::CarrierPool::create({relay.address(), token, 1, true});
    second->start(runtime.io().get_executor());
    bool told = events.wait_for("relay_unreachable", 15s, 1, [](const json& e) {
        return e.value("error", "") == client::kErrOverLimits;
    });
    second->shutdown();
    runtime.stop_and_join();
    client::engine_stop();
    EXPECT_TRUE(told) << events.kinds() << "\n" << relay.process().log();
    EXPECT_EQ(events.count("auth_refused"), 0u) << events.kinds();
}

TEST(EngineEventsPorts, APortInUseIsToldWithItsNumber) {
    EngineEvents events;
    uint16_t taken = 0;
    int fd = listen_loopback(taken);

    EXPECT_EQ(corvane_start("127.0.0.1:9", "t", 1, taken, 0), -2);
    ASSERT_EQ(events.count("listen_failed"), 1u) << events.kinds();
    json e = events.all().back();
    EXPECT_EQ(e["port"], taken);
    EXPECT_NE(e.value("error", "").find("in use"), std::string::npos) << e.dump();
    EXPECT_EQ(events.count("ready"), 0u);
    ::close(fd);
}

// The callback can be removed at any time; after that nothing more arrives.
TEST(EngineEventsCallback, RemovedCallbackHearsNothingMore) {
    int calls = 0;
    corvane_set_event_callback([](const char*, void* n) { ++*static_cast<int*>(n); }, &calls);
    EXPECT_EQ(corvane_start("127.0.0.1:9", "t", 1, 0, 0), 0);
    corvane_set_event_callback(nullptr, nullptr);
    int seen = calls;
    EXPECT_GE(seen, 1);  // "starting" at least
    corvane_stop();
    EXPECT_EQ(calls, seen);
}

}  // namespace
}  // namespace corvane::testing
