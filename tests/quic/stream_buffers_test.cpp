// A QUIC stream's buffers on their own: bytes in and out in order whatever the read and
// packet sizes, credit handed back for every byte that leaves, chunks freed only once sent
// and acknowledged, and a FIN offered only with the last bytes.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "net/quic/stream_buffers.h"

namespace corvane::quic {
namespace {

Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Reads in pieces of the given sizes, round-robin, until nothing is left.
Bytes drain(ReceiveBuffer& r, const std::vector<size_t>& sizes, uint64_t& credit) {
    Bytes out;
    for (size_t i = 0; r.buffered() > 0; ++i) {
        Bytes piece(sizes[i % sizes.size()]);
        size_t n = r.read(piece);
        credit += n;
        out.insert(out.end(), piece.begin(), piece.begin() + ptrdiff_t(n));
    }
    return out;
}

TEST(ReceiveBuffer, ReadsBackInOrderWithCreditForEveryByte) {
    struct Case {
        std::vector<size_t> pushes;
        std::vector<size_t> reads;
    };
    const Case cases[] = {
        {{1}, {1}},
        {{1000}, {1}},                       // one byte at a time
        {{10, 20, 30}, {1000}},              // one read takes several packets
        {{1200, 1200, 7}, {500, 1, 1300}},   // reads straddle packet edges
        {{3, 0, 5}, {2}},                    // an empty packet changes nothing
    };
    for (const Case& c : cases) {
        ReceiveBuffer r;
        Bytes expected;
        uint8_t seed = 1;
        for (size_t n : c.pushes) {
            Bytes p = pattern(n, seed++);
            r.push(p.data(), p.size());
            expected.insert(expected.end(), p.begin(), p.end());
        }
        EXPECT_EQ(r.buffered(), expected.size());
        uint64_t credit = 0;
        EXPECT_EQ(drain(r, c.reads, credit), expected);
        EXPECT_EQ(credit, expected.size());
    }
}

// The consumed front is reclaimed while reads and packets interleave; no byte is lost or
// repeated across the compactions.
TEST(ReceiveBuffer, InterleavedPushesAndReadsKeepTheStream) {
    ReceiveBuffer r;
    Bytes sent, got;
    std::vector<uint8_t> piece(777);
    for (int round = 0; round < 200; ++round) {
        Bytes p = pattern(1000 + size_t(round % 5) * 113, uint8_t(round));
        r.push(p.data(), p.size());
        sent.insert(sent.end(), p.begin(), p.end());
        size_t n = r.read(piece);
        got.insert(got.end(), piece.begin(), piece.begin() + ptrdiff_t(n));
    }
    uint64_t credit = 0;
    Bytes rest = drain(r, {4096}, credit);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, sent);
}

TEST(ReceiveBuffer, DropReturnsCreditForWhatWasNeverRead) {
    ReceiveBuffer r;
    Bytes p = pattern(5000);
    r.push(p.data(), p.size());
    std::vector<uint8_t> piece(1200);
    ASSERT_EQ(r.read(piece), 1200u);
    EXPECT_EQ(r.drop(), 3800u);
    EXPECT_EQ(r.buffered(), 0u);
    EXPECT_EQ(r.drop(), 0u);  // nothing is handed back twice
    EXPECT_EQ(r.read(piece), 0u);
}

// Everything unsent, as one byte string.
Bytes unsent_bytes(const SendBuffer& s, size_t max_slices = 16) {
    std::vector<SendSlice> slices(max_slices);
    uint64_t total = 0;
    size_t n = s.unsent(slices, total);
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), slices[i].data, slices[i].data + slices[i].len);
    EXPECT_EQ(out.size(), total);
    return out;
}

// Packets take whatever the library fits, often part of a chunk: the next offer starts at the
// first byte not yet taken.
TEST(SendBuffer, PartialPacketsResumeMidChunk) {
    SendBuffer s;
    Bytes all = pattern(3000);
    s.append(ByteView(all).subspan(0, 1000));
    s.append(ByteView(all).subspan(1000, 2000));
    size_t taken = 0;
    for (size_t packet : {1u, 998u, 600u, 1401u}) {
        Bytes offered = unsent_bytes(s);
        ASSERT_EQ(offered, Bytes(all.begin() + ptrdiff_t(taken), all.end()));
        s.advance(packet);
        taken += packet;
    }
    EXPECT_FALSE(s.has_unsent());
    EXPECT_TRUE(unsent_bytes(s).empty());
}

// The library keeps pointers into every sent chunk until it is acknowledged: a chunk goes only
// once wholly acknowledged, and never before it was sent. A stale acknowledgement changes nothing.
TEST(SendBuffer, ChunksFreedOnlyWhenSentAndAcknowledged) {
    SendBuffer s;
    Bytes data = pattern(300);
    for (int i = 0; i < 3; ++i) s.append(ByteView(data).subspan(size_t(i) * 100, 100));
    s.advance(150);
    s.ack_to(99);
    EXPECT_EQ(s.chunks(), 3u);
    s.ack_to(100);
    EXPECT_EQ(s.chunks(), 2u);
    s.ack_to(150);  // the second chunk is half acknowledged
    EXPECT_EQ(s.chunks(), 2u);
    s.ack_to(120);  // stale
    EXPECT_EQ(s.acked_off(), 150u);
    EXPECT_EQ(s.unacked(), 150u);
    EXPECT_EQ(unsent_bytes(s), Bytes(data.begin() + 150, data.end()));
    s.advance(150);
    s.ack_to(300);
    EXPECT_EQ(s.chunks(), 0u);
    EXPECT_EQ(s.unacked(), 0u);
}

// A FIN may go only in a packet offered every remaining byte; with more chunks queued than one
// offer holds, the first offer must not claim to be the rest.
TEST(SendBuffer, FinOnlyWithTheLastBytes) {
    SendBuffer s;
    Bytes one = pattern(10);
    for (int i = 0; i < 20; ++i) s.append(one);
    std::vector<SendSlice> slices(16);
    uint64_t total = 0;
    EXPECT_EQ(s.unsent(slices, total), 16u);
    EXPECT_FALSE(s.is_rest(total));
    s.advance(total);
    EXPECT_EQ(s.unsent(slices, total), 4u);
    EXPECT_TRUE(s.is_rest(total));
    s.advance(total);
    EXPECT_TRUE(s.is_rest(0));  // a bare FIN once everything went
}

TEST(SendBuffer, WriteRoomFollowsStreamCreditAndConnectionBudget) {
    struct Case {
        uint64_t queued, sent, credit, conn_room, slack, room;
    };
    const Case cases[] = {
        {0, 0, 1000, 1 << 20, 100, 1100},      // credit plus slack
        {1100, 0, 1000, 1 << 20, 100, 0},      // queued up to the slack past the credit
        {1100, 1000, 1000, 1 << 20, 100, 1000},  // sending moves the credit's start forward
        {0, 0, 1000, 300, 100, 300},           // the connection's budget is smaller
        {5000, 0, 1000, 1 << 20, 100, 0},      // far past the credit: never negative
        {0, 0, 0, 1 << 20, 0, 0},              // no credit, no slack
    };
    for (const Case& c : cases) {
        SendBuffer s;
        Bytes q(c.queued);
        s.append(q);
        s.advance(c.sent);
        EXPECT_EQ(write_room(s, c.credit, c.conn_room, c.slack), c.room)
            << "queued " << c.queued << " sent " << c.sent << " credit " << c.credit;
    }
}

}  // namespace
}  // namespace corvane::quic
