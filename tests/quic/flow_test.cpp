// Flow control, write scheduling and stream-count limits of the QUIC transport.
#include <atomic>
#include <mutex>

#include "net/quic/transport_basics.h"
#include "quic/quic_test_fixture.h"

namespace corvane::test {
namespace {

class QuicFlow : public QuicFixture {
protected:
    void writer_stops_at_window(bool to_relay, size_t window);
};

asio::awaitable<Result<Unit>> write_in_pieces(std::shared_ptr<quic::Stream> s, Bytes data, size_t piece,
                                              std::shared_ptr<std::atomic<size_t>> written) {
    for (size_t pos = 0; pos < data.size(); pos += piece) {
        size_t n = std::min(piece, data.size() - pos);
        auto r = co_await s->write_all(ByteView(data.data() + pos, n));
        if (!r) co_return r;
        written->fetch_add(n);
    }
    s->finish();
    co_return Unit{};
}

// Waits until `value` stops growing; returns the value it settled at.
size_t settled(const std::atomic<size_t>& value) {
    size_t last = value.load();
    int calm = 0;
    for (int i = 0; i < 100 && calm < 4; ++i) {
        std::this_thread::sleep_for(100ms);
        size_t now = value.load();
        calm = now == last ? calm + 1 : 0;
        last = now;
    }
    return last;
}

// Opens a client stream and lets the relay accept it (one byte, so it hears of the stream);
// `to_relay` picks the writer. The writer's peer reads nothing: the writer must stall within
// a piece of `window`, then reading releases it and every byte arrives in order.
void QuicFlow::writer_stops_at_window(bool to_relay, size_t window) {
    constexpr size_t kPiece = 128 * 1024;
    const size_t total = window + 4 * 1024 * 1024;
    start_server(false);
    auto c = connect_ok();
    auto sc = accept_admitted();
    auto cs = run(c->open_bidi_stream());
    ASSERT_TRUE(cs.ok());
    const Bytes first = pattern(1, 9);
    ASSERT_TRUE(run((*cs)->write_all(first)).ok());
    auto rs = run(sc->accept_bidi_stream());
    ASSERT_TRUE(rs.ok());
    auto writer_side = to_relay ? *cs : *rs;
    auto reader_side = to_relay ? *rs : *cs;

    auto written = std::make_shared<std::atomic<size_t>>(0);
    auto data = pattern(total, 3);
    auto writer = asio::co_spawn(io_, write_in_pieces(writer_side, data, kPiece, written), asio::use_future);
    size_t stalled_at = settled(*written) + (to_relay ? first.size() : 0);
    EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout) << "write_all never waited";
    EXPECT_GE(stalled_at, window - kPiece);
    EXPECT_LE(stalled_at, window + 1024 * 1024);

    auto got = run(read_to_end(reader_side), 30s);
    ASSERT_TRUE(got.ok()) << got.error().message;
    if (to_relay) data.insert(data.begin(), first.begin(), first.end());
    EXPECT_TRUE(*got == data);
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(writer.get().ok());
}

TEST_F(QuicFlow, UnreadStreamBackPressuresTheWriterAtTheStreamWindow) {
    writer_stops_at_window(true, quic::kStreamWindow);
}

// The download direction: the relay writes into a stream the client opened.
TEST_F(QuicFlow, RelayWritingToAnUnreadClientStreamStopsAtTheClientWindow) {
    writer_stops_at_window(false, quic::kStreamWindow);
}

asio::awaitable<int64_t> read_and_report(std::shared_ptr<quic::Stream> s, std::shared_ptr<std::vector<int64_t>> finished,
                                         std::shared_ptr<std::mutex> mu) {
    auto got = co_await read_to_end(s);
    if (!got) co_return -1;
    std::lock_guard lk(*mu);
    finished->push_back(s->id());
    co_return s->id();
}

TEST_F(QuicFlow, LaterHigherPriorityStreamOvertakesTheBulk) {
    start_server(false);
    auto c = connect_ok();
    auto sc = accept_admitted();
    // Both streams exist and are being read before the payloads are queued, so the order in
    // which the reads end follows the order in which the bytes were sent.
    auto bulk = run(c->open_bidi_stream());
    auto late = run(c->open_bidi_stream());
    ASSERT_TRUE(bulk.ok() && late.ok());
    (*late)->set_priority(10);
    auto finished = std::make_shared<std::vector<int64_t>>();
    auto mu = std::make_shared<std::mutex>();
    std::vector<std::future<int64_t>> readers;
    for (auto* s : {&*bulk, &*late}) {
        ASSERT_TRUE(run((*s)->write_all(as_bytes("!"))).ok());
        auto ss = run(sc->accept_bidi_stream());
        ASSERT_TRUE(ss.ok());
        readers.push_back(asio::co_spawn(io_, read_and_report(*ss, finished, mu), asio::use_future));
    }
    ASSERT_TRUE(run((*bulk)->write_all(pattern(6 * 1024 * 1024, 1))).ok());
    (*bulk)->finish();
    ASSERT_TRUE(run((*late)->write_all(pattern(512 * 1024, 2))).ok());
    (*late)->finish();
    for (auto& r : readers) {
        ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
        EXPECT_GE(r.get(), 0);
    }
    ASSERT_EQ(finished->size(), 2u);
    EXPECT_EQ(finished->front(), (*late)->id());
}

// Two high-priority streams with 8 MiB each can use the whole 16 MiB connection window, so a
// low-priority stream queued after them gets no bytes through until the receiver reads.
// Round-robin would give it a third of the window.
TEST_F(QuicFlow, LowPriorityStreamWaitsWhileHigherOnesCanSend) {
    constexpr size_t kEach = 8 * 1024 * 1024;
    start_server(false);
    auto c = connect_ok();
    auto sc = accept_admitted();
    std::vector<std::shared_ptr<quic::Stream>> client_side, server_side;
    // Enough high-priority data to fill the whole connection window (four stream windows).
    constexpr int kHigh = 4;
    for (int prio : {10, 10, 10, 10, 0}) {
        auto s = run(c->open_bidi_stream());
        ASSERT_TRUE(s.ok());
        (*s)->set_priority(prio);
        ASSERT_TRUE(run((*s)->write_all(as_bytes("!"))).ok());
        auto ss = run(sc->accept_bidi_stream());
        ASSERT_TRUE(ss.ok());
        client_side.push_back(*s);
        server_side.push_back(*ss);
    }
    Bytes first(1);
    for (auto& ss : server_side) ASSERT_TRUE(run(ss->read_some(first)).ok());

    auto written = std::make_shared<std::atomic<size_t>>(0);
    std::vector<std::future<Result<Unit>>> writers;
    for (int i = 0; i <= kHigh; ++i)
        writers.push_back(asio::co_spawn(io_, write_in_pieces(client_side[i], pattern(kEach, uint8_t(10 + i)),
                                                              256 * 1024, written),
                                         asio::use_future));
    settled(*written);
    // Nothing of the low-priority stream arrived: its read is still waiting.
    Bytes buf(64 * 1024);
    auto low_read = asio::co_spawn(io_, server_side[kHigh]->read_some(buf), asio::use_future);
    EXPECT_EQ(low_read.wait_for(300ms), std::future_status::timeout);

    // Reading everything lets every stream complete with its own bytes. (Reading the high
    // streams together: one alone could starve behind the others' unread bytes.)
    std::vector<std::future<Result<Bytes>>> high;
    for (int i = 0; i < kHigh; ++i)
        high.push_back(asio::co_spawn(io_, read_to_end(server_side[i]), asio::use_future));
    for (int i = 0; i < kHigh; ++i) {
        ASSERT_EQ(high[i].wait_for(30s), std::future_status::ready);
        auto got = high[i].get();
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_TRUE(*got == pattern(kEach, uint8_t(10 + i)));
    }
    ASSERT_EQ(low_read.wait_for(10s), std::future_status::ready);
    auto n = low_read.get();
    ASSERT_TRUE(n.ok());
    Bytes low(buf.begin(), buf.begin() + *n);
    auto rest = run(read_to_end(server_side[kHigh]), 30s);
    ASSERT_TRUE(rest.ok());
    low.insert(low.end(), rest->begin(), rest->end());
    EXPECT_TRUE(low == pattern(kEach, uint8_t(10 + kHigh)));
    for (auto& w : writers) EXPECT_TRUE(w.get().ok());
}

// The peer's stream allowance (512) rolls forward as streams close, so a long-lived
// connection can keep opening streams.
TEST_F(QuicFlow, StreamLimitRollsForwardAsStreamsClose) {
    start_server();
    auto c = connect_ok();
    auto r = run(
        [](std::shared_ptr<quic::Connection> c) -> asio::awaitable<Result<int>> {
            for (int i = 0; i < 700; ++i) {
                auto s = co_await c->open_bidi_stream();
                if (!s) co_return s.error();
                auto w = co_await (*s)->write_all(as_bytes("ping"));
                if (!w) co_return w.error();
                (*s)->finish();
                auto got = co_await read_to_end(*s);
                if (!got) co_return got.error();
                if (got->size() != 4) co_return make_error(ErrorCategory::Protocol, "short echo");
            }
            co_return 700;
        }(c),
        30s);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, 700);
}

}  // namespace
}  // namespace corvane::test
