// When a stream stops offering its chunks to deflate.
#include <gtest/gtest.h>

#include "core/protocol/compression_policy.h"

namespace corvane::core {
namespace {

TEST(CompressionPolicy, NeverForPort443AndGivesUpAfterEightMisses) {
    auto tls = CompressionPolicy::for_port(443);
    EXPECT_FALSE(tls.should_try(16'000));

    auto p = CompressionPolicy::for_port(80);
    EXPECT_FALSE(p.should_try(127));
    EXPECT_TRUE(p.should_try(128));
    for (int i = 0; i < 7; ++i) p.record(false);
    p.record(true);  // a success starts the count again
    for (int i = 0; i < 7; ++i) p.record(false);
    EXPECT_TRUE(p.should_try(16'000));
    p.record(false);
    EXPECT_FALSE(p.should_try(16'000));
}

}  // namespace
}  // namespace corvane::core
