// Target address policy, load score and compression give-up.
#include <gtest/gtest.h>

#include <cmath>

#include "relay/carrier_load.h"
#include "relay/target_policy.h"

namespace corvane::relay {
namespace {

TEST(RelayTargetPolicy, ClassifiesAddresses) {
    struct Case {
        const char* addr;
        bool is_public;
    };
    const Case cases[] = {
        {"8.8.8.8", true},
        {"1.1.1.1", true},
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"172.32.0.1", true},
        {"2606:4700::1111", true},
        {"::ffff:8.8.8.8", true},
        {"64:ff9b::808:808", true},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"169.254.169.254", false},
        {"0.0.0.0", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"255.255.255.255", false},
        {"::", false},
        {"::1", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:169.254.1.1", false},
        {"::127.0.0.1", false},
        {"64:ff9b::a00:1", false},
        {"2002:c0a8:0101::1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_public_address(asio::ip::make_address(c.addr)), c.is_public) << c.addr;
}

TEST(RelayLoad, AQueuedFrameOutweighsAnyTraffic) {
    // A carrier stuck in loss recovery keeps its queue however little it has sent lately.
    struct Case {
        CarrierLoad a, b;
        bool a_first;
    } cases[] = {
        {{0, 50e6}, {1, 0}, true},   // busy but draining beats idle with a frame waiting
        {{2, 0}, {1, 1e9}, false},
        {{3, 10}, {3, 20}, true},    // equal queues: the lower score
        {{3, 20}, {3, 10}, false},
        {{0, 5}, {0, 5}, false},     // a tie is not "less"; the rotation decides
    };
    for (const Case& c : cases) EXPECT_EQ(c.a < c.b, c.a_first) << c.a.queued_frames << " vs " << c.b.queued_frames;
}

}  // namespace
}  // namespace corvane::relay
