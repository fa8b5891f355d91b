// The engine's carrier pool against an in-process relay with a small per-session stream
// limit: it learns the limit and keeps within it instead of answering success for streams
// the relay would reset.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "client/pool/carrier_pool.h"
#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

// A target that holds every connection open until the peer closes it.
void hold(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

TEST(StreamLimit, NewSessionNoticeCarriesTheLimit) {
    RelayHarness::Options opts;
    opts.limits.max_streams_per_session = 77;
    RelayHarness relay(opts);
    TestCarrier c(relay.port(), random_session_id());
    c.flush_hello();
    auto f = c.recv(3s, true);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->kind, core::kNewSession);
    ASSERT_EQ(f->payload.size(), 4u);
    EXPECT_EQ(get_u32(f->payload.data()), 77u);
}

TEST(StreamLimit, EngineQueuesOpensPastTheRelaysLimitAndNeverMeetsAReset) {
    TestOrigin target(hold);  // outlives the relay, which closes the held connections
    RelayHarness::Options opts;
    opts.limits.max_streams_per_session = 8;  // the engine keeps to it exactly
    RelayHarness relay(opts);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto pool = client::CarrierPool::create({"127.0.0.1:" + std::to_string(relay.port()), std::string(kToken), 1, true});
    pool->start(io.get_executor());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // A carrier is warm once its first frame, the notice, has been handled.
    while (pool->stats().warm_carriers < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);

    auto open = [&] {
        return asio::co_spawn(io, pool->open_stream("127.0.0.1", target.port()), asio::use_future);
    };
    std::vector<std::unique_ptr<client::MuxStream>> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(open().get());
        ASSERT_TRUE(streams.back()) << i;
    }
    // The ninth waits for room rather than being opened and reset.
    auto ninth = open();
    EXPECT_EQ(ninth.wait_for(500ms), std::future_status::timeout);
    // One connection ends (as a bridge ends a failed one: reset, then released).
    asio::co_spawn(io, streams.front()->abort(), asio::use_future).get();
    streams.erase(streams.begin());
    ASSERT_EQ(ninth.wait_for(3s), std::future_status::ready);
    streams.push_back(ninth.get());
    ASSERT_TRUE(streams.back());

    std::this_thread::sleep_for(300ms);
    for (auto& s : streams) EXPECT_EQ(s->events().size(), 0u) << "no stream was reset by the relay";
    for (auto& s : streams) asio::co_spawn(io, s->abort(), asio::use_future).get();
    streams.clear();
    pool->shutdown();
    work.reset();
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace corvane::relay::testing
