// What a client leaves behind when it dies: nothing, once its session's grace has run out,
// however its streams were stuck.
#include <gtest/gtest.h>

#include "relay/relay_load.h"
#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Sends for as long as the connection takes it; counts the connections still open.
TestOrigin::Handler flood_handler(std::shared_ptr<std::atomic<int>> open) {
    return [open](int fd) {
        open->fetch_add(1);
        Bytes chunk = pattern_bytes(64 * 1024, 1, false);
        while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        open->fetch_sub(1);
    };
}

TEST(RelayRelease, ClientKilledWhileItsCarrierQueueIsFullLeavesNoDescriptorOrTargetBehind) {
    auto open = std::make_shared<std::atomic<int>>(0);
    TestOrigin origin(flood_handler(open));
    RelayHarness::Options opts;
    opts.limits.session_grace = 300ms;
    RelayHarness relay(opts);
    const size_t baseline = open_descriptors();

    constexpr uint32_t kStreams = 6;
    {
        // A client that asks for a lot and never reads a byte of it.
        TestCarrier client(relay.port(), random_session_id());
        std::vector<core::Frame> opens;
        // Striped streams wait for room on any carrier, the others on their home carrier.
        for (uint32_t id = 1; id <= kStreams; ++id)
            opens.push_back(core::Frame::open(id, "127.0.0.1", origin.port(), id % 2 == 0));
        client.send_all(opens);
        ASSERT_TRUE(wait_until([&] { return open->load() == int(kStreams); }, 5s));
        // One more stream uploads to its target, which never reads: the carrier's reader ends
        // up waiting for the target to take data.
        std::thread upload([&] {
            try {
                client.send_all({core::Frame::open(kStreams + 1, "127.0.0.1", origin.port(), true)});
                client.send_all(data_frames(kStreams + 1, pattern_bytes(32u << 20, 3, false), 60'000));
            } catch (const std::exception&) {
                // the connection went away under it: the kill below
            }
        });
        // Let the carrier's socket buffers and its queue fill up, and the streams wait for room.
        std::this_thread::sleep_for(1s);
        EXPECT_GE(open_descriptors(), baseline + 2 * kStreams);
        ::shutdown(client.fd(), SHUT_RDWR);
        upload.join();
    }  // killed: its socket closes with unread data

    bool released = wait_until([&] { return open_descriptors() <= baseline && open->load() == 0; },
                               opts.limits.session_grace + 5s);
    EXPECT_TRUE(released) << "descriptors " << open_descriptors() << " (baseline " << baseline
                          << "), target connections still open: " << open->load();
    EXPECT_EQ(relay.server().session_count(), 0u);
    EXPECT_EQ(relay.server().load()->streams.load(), 0u);
    EXPECT_EQ(relay.server().load()->memory->used(), 0u);
}

TEST(RelayRelease, EachTargetConnectionCostsTheRelayOneDescriptor) {
    auto open = std::make_shared<std::atomic<int>>(0);
    TestOrigin origin(flood_handler(open));
    RelayHarness relay;
    TestSession session(relay.port(), 1);
    std::this_thread::sleep_for(100ms);
    const size_t baseline = open_descriptors();
    constexpr uint32_t kStreams = 20;
    for (uint32_t id = 1; id <= kStreams; ++id)
        session.carrier(0).send(core::Frame::open(id, "127.0.0.1", origin.port(), true));
    ASSERT_TRUE(wait_until([&] { return open->load() == int(kStreams); }, 5s));
    std::this_thread::sleep_for(200ms);
    // Per stream: the relay's end of the target connection and, in this process, the origin's.
    EXPECT_LE(open_descriptors(), baseline + 2 * kStreams + 2);
    EXPECT_EQ(relay.server().load()->descriptors->used(), RelayServer::kCarrierDescriptors + kStreams);
}

}  // namespace
}  // namespace corvane::relay::testing
