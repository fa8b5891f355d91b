// The frame buffer pool: a buffer comes back empty (unless asked for uncleared) and only for
// exactly its capacity (what its holder is charged for is what it holds), idle buffers stay
// within both bounds, and no buffer is ever handed to two holders at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/protocol/frame_buffers.h"

namespace corvane::core {
namespace {

Bytes filled(size_t capacity, uint8_t value) {
    Bytes b;
    b.reserve(capacity);
    b.assign(capacity, value);
    return b;
}

TEST(FrameBufferPool, ReusesOnlyAnEmptyBufferOfTheExactCapacity) {
    FrameBufferPool pool(8, 1u << 20);
    Bytes kept = filled(16388, 0xAB);
    const uint8_t* storage = kept.data();
    pool.give_back(std::move(kept));
    EXPECT_EQ(pool.idle(), 1u);

    struct Case {
        size_t capacity;
        bool reused;
    } cases[] = {{16387, false}, {16389, false}, {16388, true}};
    for (const Case& c : cases) {
        Bytes b = pool.take(c.capacity);
        EXPECT_EQ(b.capacity(), c.capacity);
        EXPECT_TRUE(b.empty()) << c.capacity;
        EXPECT_EQ(b.data() == storage, c.reused) << c.capacity;
    }
    EXPECT_EQ(pool.idle(), 0u);
    EXPECT_EQ(pool.idle_bytes(), 0u);

    // Uncleared: full length at once, the same storage when one is kept.
    Bytes held = filled(4000, 0x11);
    held.resize(100);
    storage = held.data();
    pool.give_back(std::move(held));
    Bytes again = pool.take_uncleared(4000);
    EXPECT_EQ(again.data(), storage);
    EXPECT_EQ(again.size(), 4000u);
    EXPECT_EQ(pool.take_uncleared(4001).size(), 4001u);
}

TEST(FrameBufferPool, IdleBuffersStayWithinBothBounds) {
    {
        SCOPED_TRACE("count");
        FrameBufferPool pool(3, 1u << 20);
        std::vector<const uint8_t*> given;
        for (int i = 0; i < 10; ++i) {
            Bytes b = filled(2048, uint8_t(i));
            given.push_back(b.data());
            pool.give_back(std::move(b));
        }
        EXPECT_EQ(pool.idle(), 3u);
        EXPECT_EQ(pool.idle_bytes(), 3u * 2048);
        // The most recent are the ones kept, newest first.
        for (int i = 9; i >= 7; --i) EXPECT_EQ(pool.take(2048).data(), given[size_t(i)]);
    }
    {
        SCOPED_TRACE("bytes");
        FrameBufferPool pool(100, 40000);
        for (int i = 0; i < 10; ++i) pool.give_back(filled(16384, 1));
        EXPECT_EQ(pool.idle(), 2u);
        // A larger buffer pushes out as many as it needs.
        pool.give_back(filled(30000, 2));
        EXPECT_EQ(pool.idle(), 1u);
        EXPECT_EQ(pool.idle_bytes(), 30000u);
    }
    {
        SCOPED_TRACE("two sizes");
        // Room is made at the size holding the most bytes, so a burst of one size does not
        // push the other out.
        FrameBufferPool pool(4, 1u << 20);
        for (int i = 0; i < 3; ++i) pool.give_back(filled(2048, 1));
        pool.give_back(filled(4096, 2));
        pool.give_back(filled(4096, 3));
        EXPECT_EQ(pool.idle(), 4u);
        EXPECT_EQ(pool.idle_bytes(), 2u * 2048 + 2u * 4096);
        for (size_t capacity : {2048, 2048, 4096, 4096}) {
            Bytes b = pool.take(capacity);
            EXPECT_EQ(b.capacity(), capacity);
        }
        EXPECT_EQ(pool.idle(), 0u);
    }
    {
        SCOPED_TRACE("sizes not kept");
        FrameBufferPool pool(100, 1u << 20);
        pool.give_back(filled(FrameBufferPool::kMinCapacity - 1, 1));
        pool.give_back(filled(FrameBufferPool::kMaxCapacity + 1, 1));
        pool.give_back(Bytes{});
        EXPECT_EQ(pool.idle(), 0u);
    }
}

// Each thread writes its own mark over every buffer it takes and checks it is still there
// before giving the buffer back: a buffer handed out twice would show another thread's mark.
TEST(FrameBufferPool, NoBufferHasTwoHoldersAcrossThreads) {
    FrameBufferPool pool(16, 1u << 20);
    constexpr size_t kCapacity = 4096;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (uint8_t mark = 1; mark <= 4; ++mark) {
        threads.emplace_back([&, mark] {
            std::vector<Bytes> held;
            for (int round = 0; round < 2000; ++round) {
                Bytes b = pool.take(kCapacity);
                b.assign(kCapacity, mark);
                held.push_back(std::move(b));
                if (held.size() < 3) continue;
                for (Bytes& h : held) {
                    for (uint8_t x : h)
                        if (x != mark) {
                            clashes.fetch_add(1);
                            break;
                        }
                    pool.give_back(std::move(h));
                }
                held.clear();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_LE(pool.idle(), 16u);
}

}  // namespace
}  // namespace corvane::core
