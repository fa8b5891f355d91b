// A sender that offers an item to a queue which closes under it (a carrier dying while a stream
// waits for room on it) still has the item afterwards, to offer to another queue.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>

#include "net/async_queue.h"

namespace corvane::net {
namespace {

TEST(AsyncQueue, SendOrKeepLeavesTheItemWithTheSenderWhenClosed) {
    asio::io_context io;
    AsyncQueue<std::string> full(1), other(1);
    ASSERT_TRUE(full.try_send("ahead"));
    std::string item(1000, 'x');
    std::optional<bool> first, second;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        first = co_await full.send_or_keep(item);  // waits: full
        second = co_await other.send_or_keep(item);
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(first.has_value());
    full.close();
    io.restart();
    io.poll();
    EXPECT_EQ(first, false);
    EXPECT_EQ(second, true);
    EXPECT_TRUE(item.empty());  // moved into the queue that took it
    EXPECT_EQ(other.try_receive(), std::string(1000, 'x'));
    EXPECT_EQ(full.try_receive(), "ahead");
}

}  // namespace
}  // namespace corvane::net
