// Striped-tier pieces that need no relay: carrier accounting, the bounded queue, streams
// routed onto socketless carriers, literal relay addresses and the relay list.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/lib/client_config.h"
#include "net/async_queue.h"
#include "client/pool/carrier.h"
#include "client/pool/carrier_pool.h"
#include "client/base/resolve.h"
#include "client/pool/stream.h"

namespace corvane::client {
namespace {

using core::Frame;

// Runs one coroutine to completion on a private io_context.
template <class T>
T run(asio::awaitable<T> aw) {
    asio::io_context io;
    // Keeps io.run() going until the completion handler resets it, so a coroutine that never
    // finishes hangs the test here rather than reaching the empty result below.
    auto guard = asio::make_work_guard(io);
    std::optional<T> out;
    std::exception_ptr err;
    // An exception in the coroutine arrives here as a pointer. It is stored and thrown again after
    // io.run(), so it reaches the calling test.
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) out.emplace(std::move(v));
        guard.reset();
    });
    io.run();
    // Must come before the dereference, since out is filled only on success.
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

// Overload for coroutines without a result; only a failure has to be carried out to the caller.
void run(asio::awaitable<void> aw) {
    asio::io_context io;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { err = e; });
    io.run();
    if (err) std::rethrow_exception(err);
}

// Runs whatever is ready now; suspended coroutines stay suspended.
void poll(asio::io_context& io) {
    // An io_context that has run out of work is left stopped, and a later poll() would return at
    // once without this restart.
    io.restart();
    io.poll();
}

// A fresh byte total starting at zero. Tests keep a copy of the pointer to read what a carrier
// adds to it.
Counter counter() { return std::make_shared<std::atomic<uint64_t>>(0); }

// ---------------------------------------------------------------- AsyncQueue

TEST(AsyncQueue, FifoAndTrySend) {
    net::AsyncQueue<int> q(3);
    EXPECT_TRUE(q.try_send(1));
    EXPECT_TRUE(q.try_send(2));
    EXPECT_TRUE(q.try_send(3));
    EXPECT_FALSE(q.try_send(4));  // full
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.try_receive(), 1);
    EXPECT_TRUE(q.try_send(5));
    // The waiting and the immediate receive take from the same order: after 1 is gone and 5 is
    // added, the queue gives 2, 3, 5. The refused 4 never turns up.
    EXPECT_EQ(run(q.receive()), 2);
    EXPECT_EQ(q.try_receive(), 3);
    EXPECT_EQ(q.try_receive(), 5);
    EXPECT_EQ(q.try_receive(), std::nullopt);
    EXPECT_EQ(q.size(), 0u);
}

TEST(AsyncQueue, SendWaitsWhileFull) {
    asio::io_context io;
    net::AsyncQueue<int> q(2);
    int sent = 0;
    // The lambda itself is passed, not the result of calling it, so co_spawn keeps the closure
    // alive while the coroutine is suspended.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
            bool ok = co_await q.send(i);
            EXPECT_TRUE(ok);
            ++sent;
        }
    }, asio::detached);
    poll(io);
    // 0 and 1 fit; the send of 2 is suspended and counts neither as sent nor in size().
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(q.size(), 2u);

    EXPECT_EQ(q.try_receive(), 0);  // room for exactly one more
    poll(io);
    EXPECT_EQ(sent, 3);

    EXPECT_EQ(q.try_receive(), 1);
    // The 2 entered the queue when 0 left, behind the 1, so a sender that had to wait keeps its
    // place in the order.
    EXPECT_EQ(q.try_receive(), 2);
    poll(io);
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(q.try_receive(), 3);
}

TEST(AsyncQueue, ReceiveWaitsForAnItem) {
    asio::io_context io;
    net::AsyncQueue<int> q(4);
    std::vector<int> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (auto v = co_await q.receive()) got.push_back(*v);
        got.push_back(-1);  // end marker: closed and drained
    }, asio::detached);
    poll(io);
    EXPECT_TRUE(got.empty());
    q.try_send(7);
    poll(io);
    EXPECT_EQ(got, (std::vector<int>{7}));
    // Closing wakes the waiting receiver with an empty optional, which ends its loop.
    q.close();
    poll(io);
    EXPECT_EQ(got, (std::vector<int>{7, -1}));
}

// After close() both kinds of send refuse, while items already queued are still handed out in
// order. After that every receive returns nullopt at once instead of waiting.
TEST(AsyncQueue, CloseLetsReceiversDrainThenEnds) {
    net::AsyncQueue<std::string> q(4);
    EXPECT_TRUE(run(q.send("a")));
    EXPECT_TRUE(q.try_send("b"));
    q.close();
    EXPECT_TRUE(q.closed());
    EXPECT_FALSE(run(q.send("c")));
    EXPECT_FALSE(q.try_send("d"));
    EXPECT_EQ(run(q.receive()), "a");
    EXPECT_EQ(run(q.receive()), "b");
    EXPECT_EQ(run(q.receive()), std::nullopt);
    EXPECT_EQ(run(q.receive()), std::nullopt);
}

TEST(AsyncQueue, CloseReleasesBlockedSenders) {
    asio::io_context io;
    net::AsyncQueue<int> q(1);
    // Fills the only slot, so all three senders below have to wait.
    q.try_send(0);
    std::vector<bool> results;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(io, [&q, &results, i]() -> asio::awaitable<void> {
            // i is captured by value because the loop variable has moved on by the time the
            // coroutine runs; q and results outlive the coroutines and can be shared by reference.
            results.push_back(co_await q.send(i + 1));
        }, asio::detached);
    poll(io);
    EXPECT_TRUE(results.empty());
    q.close();
    poll(io);
    EXPECT_EQ(results, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(q.try_receive(), 0);  // what was queued before the close survives
}

// Many short rounds rather than one long one: a lost wake-up shows as a round that does not
// finish within its bound, and the failure names the round. Two threads run each round; with
// strands, each task has its own, as the engine's connections do.
struct QueueRound {
    // With a capacity of 1, a second send before the next receive has to wait, so senders and
    // receiver depend heavily on wake-ups.
    size_t capacity;
    bool strands;
    bool close_early;  // the receiver closes halfway: blocked senders must give up, not hang
};

class AsyncQueueRounds : public ::testing::TestWithParam<QueueRound> {};

TEST_P(AsyncQueueRounds, EveryAcceptedItemArrivesOnceAndNoTaskIsLeftWaiting) {
    const QueueRound prm = GetParam();
    // Three producers send 40 items each, 120 in all. Item values are p * 40 + i, so 0 to 119 each
    // occur once.
    constexpr int kRounds = 150, kProducers = 3, kEach = 40, kAll = kProducers * kEach;
    for (int round = 0; round < kRounds; ++round) {
        asio::io_context io;
        net::AsyncQueue<int> q(prm.capacity);
        // Each call makes a new strand, so no two tasks share one. Without strands the tasks run
        // straight on the context and may resume on either thread.
        auto executor = [&]() -> asio::any_io_executor {
            if (prm.strands) return asio::make_strand(io);
            return io.get_executor();
        };
        std::atomic<int> accepted{0}, producers_done{0};
        std::atomic<bool> receiver_done{false};
        // Plain variables are enough: only the receiver coroutine changes them, and the test reads
        // them after both threads have joined.
        long long sum = 0;
        int count = 0;
        for (int p = 0; p < kProducers; ++p)
            asio::co_spawn(executor(), [&, p]() -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                    // A false result means the queue was closed, so that item was not accepted and
                    // must not be counted.
                    if (!co_await q.send(p * kEach + i)) break;
                    accepted.fetch_add(1);
                }
                producers_done.fetch_add(1);
            }, asio::detached);
        asio::co_spawn(executor(), [&]() -> asio::awaitable<void> {
            // Closing early stops the loop after 60 of the 120 items, while producers may still be
            // blocked.
            const int stop_at = prm.close_early ? kAll / 2 : kAll;
            while (count < stop_at) {
                auto v = co_await q.receive();
                if (!v) break;
                sum += *v;
                ++count;
            }
            // The close has to come before the final drain. Once closed, the queue accepts nothing
            // more, so emptying it is final; draining first could miss an item accepted in between
            // and break the count.
            q.close();
            while (auto v = q.try_receive()) sum += *v, ++count;
            receiver_done = true;
        }, asio::detached);
        std::vector<std::thread> threads;
        // run_for returns early once the context has no work left; the five seconds only bound a
        // round that gets stuck.
        for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run_for(std::chrono::seconds(5)); });
        for (auto& t : threads) t.join();
        ASSERT_EQ(producers_done.load(), kProducers) << "round " << round << ": a sender was left waiting";
        ASSERT_TRUE(receiver_done.load()) << "round " << round << ": the receiver was left waiting";
        ASSERT_EQ(count, accepted.load()) << "round " << round << ": accepted items lost or doubled";
        // When closed halfway, which items get in depends on scheduling, so only the counts can be
        // compared. Otherwise all arrive and the sum is 120 * 119 / 2 = 7140.
        if (!prm.close_early) {
            ASSERT_EQ(sum, (long long)kAll * (kAll - 1) / 2) << "round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AsyncQueueRounds,
                         ::testing::Values(QueueRound{1, false, false}, QueueRound{1, true, false},
                                           QueueRound{8, true, false}, QueueRound{1, true, true},
                                           QueueRound{4, false, true}),
                         [](const ::testing::TestParamInfo<QueueRound>& i) {
                             // Builds names such as capacity4_shared_closed_halfway. Each must be
                             // unique within the suite and use only letters, digits and
                             // underscores.
                             return "capacity" + std::to_string(i.param.capacity) +
                                    (i.param.strands ? "_strands" : "_shared") +
                                    (i.param.close_early ? "_closed_halfway" : "");
                         });

// ---------------------------------------------------------------- Carrier

TEST(Carrier, SendFrameCountsHeaderAndPayload) {
    auto tx = counter(), rx = counter();
    Carrier c(tx, rx);
    EXPECT_TRUE(run(c.send_frame(Frame::fin(1, 0))));
    EXPECT_TRUE(run(c.send_frame(Frame::open(1, "host", 80, true))));
    // The fin payload is 4 bytes, so 11 means a 7-byte header, and 15 leaves 8 bytes of payload
    // for the open frame.
    EXPECT_EQ(tx->load(), 11u + 15u);
    EXPECT_EQ(rx->load(), 0u);
    EXPECT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames.try_receive()->kind, core::kFin);  // queue order kept
}

TEST(Carrier, DeadCarrierRefusesWithoutCounting) {
    auto tx = counter();
    Carrier c(tx, counter());
    // A dead carrier must refuse before it counts or queues anything; otherwise the total would
    // include bytes that never leave.
    c.alive = false;
    EXPECT_FALSE(run(c.send_frame(Frame::data_raw(1, 0, Bytes(100)))));
    EXPECT_EQ(tx->load(), 0u);
    EXPECT_EQ(c.frames.size(), 0u);
}

TEST(Carrier, ClosedQueueMarksCarrierDead) {
    Carrier c(counter(), counter());
    // Only the queue is closed here, so the carrier learns of it on the next send, which fails and
    // clears alive. close_queue() below does both in one step.
    c.frames.close();
    EXPECT_FALSE(run(c.send_frame(Frame::reset(1))));
    EXPECT_FALSE(c.alive);
    EXPECT_FALSE(run(c.send_frame(Frame::reset(1))));

    Carrier d(counter(), counter());
    d.close_queue();
    EXPECT_FALSE(d.alive);
    EXPECT_TRUE(d.frames.closed());
}

TEST(Carrier, SendWaitsWhile128FramesQueued) {
    asio::io_context io;
    Carrier c(counter(), counter());
    // Fills the queue directly with stream ids counting up from 0, so the frame taken out later
    // can be recognised as the oldest.
    for (size_t i = 0; i < kCarrierQueueCapacity; ++i) ASSERT_TRUE(c.frames.try_send(Frame::reset(uint32_t(i))));
    // An optional tells a send that is still waiting from one that finished with false.
    std::optional<bool> result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await c.send_frame(Frame::fin(9, 1)); },
                   asio::detached);
    poll(io);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(c.frames.try_receive()->stream_id, 0u);  // the writer takes one
    poll(io);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    // The waiting fin moved into the freed slot, so the queue is full again.
    EXPECT_EQ(c.frames.size(), kCarrierQueueCapacity);
}

TEST(Carrier, ScoreTerms) {
    Carrier c(counter(), counter());
    EXPECT_EQ(c.score(), 0.0);  // idle, nothing sent, no streams, empty queue
    c.active_streams = 1;
    // Each active stream adds 65536 and each queued frame 16384, so four waiting frames weigh as
    // much as one stream.
    EXPECT_EQ(c.score(), 65536.0);
    c.active_streams = 3;
    EXPECT_EQ(c.score(), 3 * 65536.0);
    c.active_streams = 0;
    // Frames put straight into the queue bypass send_frame, so no bytes are recorded and only the
    // queue term changes the score.
    for (int i = 0; i < 5; ++i) c.frames.try_send(Frame::reset(1));
    EXPECT_EQ(c.score(), 5 * 16384.0);
}

TEST(Carrier, RecordedBytesDecayAndFeedTheRightTotal) {
    auto tx = counter(), rx = counter();
    Carrier c(tx, rx);
    // The flag picks the total: false adds to received bytes, true to sent bytes.
    c.record_bytes(100000, false);
    EXPECT_EQ(rx->load(), 100000u);
    EXPECT_EQ(tx->load(), 0u);
    double s1 = c.score();
    EXPECT_GT(s1, 0.0);
    // The byte term fades as time passes, so the test can only bound it: at most 100000 now, and
    // at most 500 more after the next call.
    EXPECT_LE(s1, 100000.0);
    c.record_bytes(500, true);
    EXPECT_EQ(tx->load(), 500u);
    EXPECT_LE(c.score(), s1 + 500.0);
}


TEST(Carrier, PongUpdatesRoundTrip) {
    auto be = [](uint64_t v) {
        Bytes b;
        put_u64(b, v);
        return b;
    };
    Carrier c(counter(), counter());
    // The payload is a send time in milliseconds, and the round trip is the local clock minus that
    // time.
    c.handle_pong(be(unix_millis_now() - 50));
    EXPECT_GE(c.rtt_ms.load(), 50u);
    // The wide upper bound keeps the test from failing on a slow machine, where more than 50 ms
    // may have passed.
    EXPECT_LT(c.rtt_ms.load(), 50u + 60000u);

    struct Case {
        const char* name;
        Bytes payload;
    } ignored[] = {
        {"time ahead of the local clock", be(unix_millis_now() + 3600 * 1000)},
        {"7 bytes", Bytes(7, 0)},
        {"9 bytes", Bytes(9, 0)},
        {"empty", Bytes{}},
    };
    for (const Case& k : ignored) {
        // Set again before each case, so any write by an ignored pong shows. A time ahead of the
        // local clock would otherwise give a negative round trip.
        c.rtt_ms = 77;
        c.handle_pong(k.payload);
        EXPECT_EQ(c.rtt_ms.load(), 77u) << k.name;
    }
}

// ---------------------------------------------------------------- pool without a relay

TEST(CarrierPool, StatsOfAnUnstartedPool) {
    // create() opens no carriers: the target is 4 but none are warm, and pick_carrier() gives
    // null. The stream tests below rely on that to make striped sends fail.
    auto pool = CarrierPool::create({"relay.example:443", "tok", 4, true});
    PoolStats s = pool->stats();
    EXPECT_EQ(s.transport, "tcp-striped");
    EXPECT_EQ(s.active_server, "relay.example:443");
    EXPECT_EQ(s.target_carriers, 4u);
    EXPECT_EQ(s.warm_carriers, 0u);
    EXPECT_EQ(s.avg_rtt_ms, 0u);
    EXPECT_EQ(s.total_streams, 0u);
    EXPECT_EQ(s.blocked_trackers, 0u);
    EXPECT_EQ(pool->pick_carrier(), nullptr);

    // The last setting turns striping on or off, and the transport name follows it.
    EXPECT_EQ(CarrierPool::create({"r:1", "t", 1, false})->stats().transport, "tcp-bbr");
    // Each pool draws its own session id.
    EXPECT_NE(pool->session_id(), CarrierPool::create({"r:1", "t", 1, true})->session_id());
}

TEST(CarrierPool, FramesForUnknownStreamsAreDropped) {
    auto pool = CarrierPool::create({"r:1", "t", 1, true});
    // run() rethrows, so these calls also check that deliver() returns normally for a stream it
    // does not know.
    run(pool->deliver(Frame::data_raw(5, 0, as_bytes("x"))));
    run(pool->deliver(Frame::fin(5, 0)));
    run(pool->deliver(Frame::reset(5)));
    run(pool->deliver(Frame{core::kData, 5, Bytes{1}}));  // undecodable
    pool->shutdown();
    EXPECT_TRUE(pool->shutting_down());
    EXPECT_EQ(pool->stats().warm_carriers, 0u);
}

// Builds a stream on a carrier with no socket, so frames stay in the home queue for the test to
// read. The pool has no carriers of its own, so anything sent through it fails.
struct StreamFixture {
    explicit StreamFixture(bool stripe, bool compress)
        : pool(CarrierPool::create({"r:1", "t", 2, stripe})),
          home(std::make_shared<Carrier>(counter(), counter())),
          recv(std::make_shared<StreamRecv>()),
          events(recv->events) {
        // Releasing the stream takes this one off again; starting from zero would push the count
        // below it.
        home->active_streams = 1;  // as open_stream leaves it
        stream = std::make_unique<MuxStream>(home, pool, recv, 42, compress);
    }
    // Takes the oldest frame without waiting; an empty result means nothing more was sent on the
    // home carrier.
    std::optional<Frame> next_on_home() { return home->frames.try_receive(); }

    std::shared_ptr<CarrierPool> pool;
    std::shared_ptr<Carrier> home;
    std::shared_ptr<StreamRecv> recv;
    // Initialised from recv, which is why it is declared after it. The extra reference lets a test
    // look at the queue once the stream is gone.
    std::shared_ptr<net::AsyncQueue<StreamEvent>> events;
    // Declared last so that it is destroyed first, while the pool and the home carrier still
    // exist.
    std::unique_ptr<MuxStream> stream;
};

TEST(MuxStream, FirstChunkGoesHomeAndCompressionFollowsThePort) {
    const Bytes zeros(10000, 0);
    for (bool compress : {false, true}) {
        StreamFixture f(true, compress);
        EXPECT_TRUE(run(f.stream->send_data(zeros)));
        auto frame = f.next_on_home();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->kind, compress ? core::kDataDeflate : core::kData);
        EXPECT_EQ(frame->stream_id, 42u);
        // Decoding also undoes deflate, so both passes must give back the same 10000 zeros with
        // sequence number 0.
        auto d = core::decode_seq_data(*frame);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->seq, 0u);
        EXPECT_EQ(d->data, zeros);
    }
}

// An incompressible upload stops paying for deflate: after eight chunks that did not shrink,
// even a compressible one goes raw.
TEST(MuxStream, IncompressibleUploadStopsTryingDeflate) {
    // Striping is off, so every chunk lands in the home queue, where its kind can be checked.
    StreamFixture f(false, true);
    Bytes noise(16000);
    uint32_t x = 12345;
    // A fixed start value makes the noise the same on every run. The top byte is used because the
    // low bits of this kind of generator repeat after short cycles.
    for (auto& b : noise) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(run(f.stream->send_data(noise)));
        auto frame = f.next_on_home();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->kind, core::kData);
    }
    // The test above shows that this same chunk is deflated on a new stream, so a raw frame here
    // means the stream has stopped trying.
    EXPECT_TRUE(run(f.stream->send_data(Bytes(10000, 0))));
    auto frame = f.next_on_home();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, core::kData);
}

TEST(MuxStream, LaterChunksNeedAPoolCarrierWhenStriping) {
    StreamFixture f(true, false);
    EXPECT_TRUE(run(f.stream->send_data(as_bytes("a"))));
    // seq 1 is striped: the pool has no live carrier, so it is lost and reported.
    EXPECT_FALSE(run(f.stream->send_data(as_bytes("b"))));
    EXPECT_TRUE(f.next_on_home());
    // The striped chunk does not fall back to the home carrier, although that one is alive and has
    // room.
    EXPECT_FALSE(f.next_on_home());
}

TEST(MuxStream, WithoutStripingEverythingStaysHomeAndFinCountsFrames) {
    StreamFixture f(false, false);
    for (std::string_view s : {"a", "b", "c"}) EXPECT_TRUE(run(f.stream->send_data(as_bytes(s))));
    run(f.stream->finish());
    for (uint32_t seq = 0; seq < 3; ++seq) EXPECT_EQ(core::decode_seq_data(*f.next_on_home())->seq, seq);
    auto fin = f.next_on_home();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->kind, core::kFin);
    // The fin carries the number of data frames in big-endian order, 3 for sequence numbers 0 to
    // 2, not the last sequence number.
    EXPECT_EQ(fin->payload, (Bytes{0, 0, 0, 3}));
}

TEST(MuxStream, FinWithNoDataCarriesZeroAndAbortSendsReset) {
    StreamFixture f(true, true);
    run(f.stream->finish());
    auto fin = f.next_on_home();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->payload, (Bytes{0, 0, 0, 0}));
    // An abort after finish() still sends its reset.
    run(f.stream->abort());
    auto reset = f.next_on_home();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->kind, core::kReset);
    EXPECT_EQ(reset->stream_id, 42u);
    EXPECT_TRUE(reset->payload.empty());
}

TEST(MuxStream, DeadHomeAndNoPoolCarrier) {
    StreamFixture f(true, false);
    f.home->alive = false;
    // Even the first chunk, which belongs on the home carrier, fails when that carrier is dead and
    // the pool has none to offer.
    EXPECT_FALSE(run(f.stream->send_data(as_bytes("a"))));
    run(f.stream->finish());  // nowhere to send it: nothing happens
    EXPECT_FALSE(f.next_on_home());
}

TEST(MuxStream, ReleaseLowersHomeStreamsAndClosesEvents) {
    StreamFixture f(true, false);
    // Destroying the stream is the release: it lowers the count from 1 to 0 and closes the event
    // queue, ending any wait on it.
    f.stream.reset();
    EXPECT_EQ(f.home->active_streams.load(), 0u);
    EXPECT_TRUE(f.events->closed());
}

// ---------------------------------------------------------------- relay addresses

TEST(ParseLiteralEndpoint, Table) {
    struct Case {
        std::string text;
        // nullopt means the text is refused, and the port of that row is then not looked at.
        std::optional<std::string> addr;
        uint16_t port = 0;
    } cases[] = {
        {"1.2.3.4:443", "1.2.3.4", 443},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"255.255.255.255:65535", "255.255.255.255", 65535},
        {"[::1]:8443", "::1", 8443},
        {"[2001:db8::7]:1", "2001:db8::7", 1},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.4:+80", std::nullopt},
        {"1.2.3.4:8o", std::nullopt},
        {"1.2.3:80", std::nullopt},
        {"1.2.3.256:80", std::nullopt},
        {"::1:443", std::nullopt},  // IPv6 needs brackets
        {"[::1]", std::nullopt},
        {"[::1:443", std::nullopt},
        {"relay.example:443", std::nullopt},
        {"localhost:80", std::nullopt},
        {"", std::nullopt},
        {":443", std::nullopt},
    };
    for (const Case& c : cases) {
        auto ep = parse_literal_endpoint(c.text);
        // Both sides must agree on whether there is an endpoint before it is read. Port 0 is
        // accepted here, while a CONNECT target with port 0 is refused.
        ASSERT_EQ(ep.has_value(), c.addr.has_value()) << c.text;
        if (!ep) continue;
        EXPECT_EQ(ep->address().to_string(), *c.addr) << c.text;
        EXPECT_EQ(ep->port(), c.port) << c.text;
    }
}

TEST(ResolveServer, LiteralNeedsNoLookup) {
    // The null keepalive is enough here, as a literal address is parsed without starting a lookup.
    auto literal = run(resolve_server("10.1.2.3:5", nullptr));
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->address().to_string(), "10.1.2.3");
    EXPECT_EQ(literal->port(), 5);
}

// A name goes through the lookup thread; localhost needs no network. The text is short
// enough for std::string's inline buffer, where a bitwise copy of it shows as a bad free
// when the lookup thread ends, so the body runs in a child process that must exit cleanly.
TEST(ResolveServerDeathTest, NameLookupOnItsOwnThread) {
    // This style starts the test program afresh for the child instead of only forking, which
    // matters when the process may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 for a loopback address on port 8080 and 3 for a wrong answer; a crash
    // gives neither, so it fails too.
    EXPECT_EXIT(
        {
            std::promise<void> released;
            auto done = released.get_future();
            std::shared_ptr<void> keepalive(new int(0), [&released](void* p) {
                // This deleter runs when the last reference goes. The test drops its own first, so
                // the promise tells it that the lookup thread has let go as well.
                delete static_cast<int*>(p);
                released.set_value();
            });
            auto local = run(resolve_server("localhost:8080", keepalive));
            keepalive.reset();
            bool ok = local && local->address().is_loopback() && local->port() == 8080;
            // The lookup thread drops the keepalive last but one; give it time to finish.
            done.wait_for(std::chrono::seconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::_Exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- relay list and carrier count

TEST(SplitRelayList, Table) {
    using V = std::vector<std::string>;
    // Entries are split at commas, white space is trimmed at both ends, Unicode spaces included,
    // and empty entries are dropped.
    struct Case {
        std::string text;
        V out;
    } cases[] = {
        {"a:1,b:2", {"a:1", "b:2"}},
        {" a:1 ,  b:2 ,,", {"a:1", "b:2"}},
        {"a:1", {"a:1"}},
        {"", {}},
        {",,,", {}},
        {" , \t,", {}},
        {"\u00A0a:1\u3000,\u2003b:2\n", {"a:1", "b:2"}},
        {"b:2,a:1,b:2", {"b:2", "a:1", "b:2"}},  // order and repeats kept
        {"[::1]:443, 10.0.0.1:443", {"[::1]:443", "10.0.0.1:443"}},
        {"a b:1,c", {"a b:1", "c"}},  // inner white space kept
    };
    for (const Case& c : cases) EXPECT_EQ(split_relay_list(c.text), c.out) << "[" << c.text << "]";
}

// The result stays within 1 to 32. The last input would become 1 if it were cut to 32 bits first,
// so the limit has to be applied to the 64-bit value.
TEST(ClampCarriers, Table) {
    struct Case {
        uint64_t in;
        uint32_t out;
    } cases[] = {{0, 1}, {1, 1}, {4, 4}, {32, 32}, {33, 32}, {100, 32}, {UINT64_MAX, 32}, {0x100000001ull, 32}};
    for (const Case& c : cases) EXPECT_EQ(clamp_carriers(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::client
