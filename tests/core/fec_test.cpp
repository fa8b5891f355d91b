// Parity beside QUIC datagrams: the erasure code, the wire format, and a sender and receiver
// over a lossy exchange (lost data, lost parity, several groups, forged parity, reports).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/fec/erasure_code.h"
#include "core/fec/fec_receiver.h"
#include "core/fec/fec_sender.h"
#include "core/fec/fec_wire.h"
#include "core/fec/redundancy.h"

namespace corvane::core::fec {
namespace {

constexpr size_t kMax = 1280;

Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

TEST(ErasureCode, AnyKOfTheShardsRebuildTheLostData) {
    struct Case {
        size_t k, m;
        std::set<size_t> lost_data, lost_parity;
    };
    const Case cases[] = {
        {1, 1, {0}, {}},          {4, 1, {2}, {}},           {20, 2, {0, 19}, {}},
        {32, 3, {5, 6, 7}, {}},   {32, 3, {31}, {0, 1}},     {10, 4, {1, 3}, {0, 2}},
        {64, 8, {0, 10, 20, 30, 40, 50, 60, 63}, {}},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE("k=" + std::to_string(c.k) + " m=" + std::to_string(c.m));
        const size_t len = 301;
        std::vector<Bytes> data, parity(c.m, Bytes(len));
        std::vector<const uint8_t*> dp;
        std::vector<uint8_t*> pp;
        for (size_t i = 0; i < c.k; ++i) data.push_back(random_bytes(rng, len));
        for (auto& d : data) dp.push_back(d.data());
        for (auto& p : parity) pp.push_back(p.data());
        encode_parity(c.k, 0, c.m, dp.data(), len, pp.data());

        // Parity written one shard at a time is the same as all at once.
        Bytes last(len);
        uint8_t* lp = last.data();
        encode_parity(c.k, c.m - 1, 1, dp.data(), len, &lp);
        EXPECT_EQ(last, parity.back());

        std::vector<uint8_t> rows, lost;
        std::vector<const uint8_t*> in;
        for (size_t i = 0; i < c.k; ++i) {
            if (c.lost_data.count(i)) {
                lost.push_back(uint8_t(i));
            } else {
                rows.push_back(uint8_t(i));
                in.push_back(data[i].data());
            }
        }
        for (size_t i = 0; i < c.m && rows.size() < c.k; ++i) {
            if (c.lost_parity.count(i)) continue;
            rows.push_back(uint8_t(c.k + i));
            in.push_back(parity[i].data());
        }
        ASSERT_EQ(rows.size(), c.k);
        std::vector<Bytes> out(lost.size(), Bytes(len));
        std::vector<uint8_t*> op;
        for (auto& o : out) op.push_back(o.data());
        ASSERT_TRUE(rebuild(c.k, rows, in.data(), lost, len, op.data()));
        for (size_t i = 0; i < lost.size(); ++i) EXPECT_EQ(out[i], data[lost[i]]);
    }
}

// The vector published with the protocol: parity row i of a group of k is
// inv((k + i) xor j) over GF(2^8) with polynomial 0x11d, applied to data shard j.
TEST(ErasureCode, ParityMatchesThePublishedVector) {
    const Bytes d0 = {0, 2, 0xde, 0xad, 0, 0}, d1 = {0, 4, 1, 2, 3, 4}, d2 = {0, 3, 0xff, 0xee, 0xdd, 0};
    const uint8_t* data[] = {d0.data(), d1.data(), d2.data()};
    Bytes p0(6), p1(6);
    uint8_t* out[] = {p0.data(), p1.data()};
    encode_parity(3, 0, 2, data, 6, out);
    EXPECT_EQ(p0, (Bytes{0x00, 0xf4, 0x3b, 0x7f, 0x52, 0x02}));
    EXPECT_EQ(p1, (Bytes{0x00, 0xa6, 0xba, 0x12, 0x5f, 0xa6}));
}

TEST(ErasureCode, RefusesRowsThatCannotRebuild) {
    Bytes a(16, 1), b(16, 2), out(16);
    const uint8_t* in[] = {a.data(), b.data()};
    uint8_t* op[] = {out.data()};
    const uint8_t repeated[] = {0, 0};
    const uint8_t lost[] = {1};
    EXPECT_FALSE(rebuild(2, repeated, in, lost, 16, op));
    const uint8_t too_few[] = {0};
    EXPECT_FALSE(rebuild(2, too_few, in, lost, 16, op));
}

TEST(FecWire, ParityAndReportRoundTrip) {
    const Bytes dcid = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes digests = {0xaa, 0xbb, 0xcc, 0xdd, 0x11, 0x22, 0x33, 0x44};
    const Bytes shard = {0, 3, 9, 9, 9};
    Parity p{7, 2, 1, 0, digests, shard};
    Bytes wire = build_parity(dcid, p);
    // Fixed layout: the header, then the parity's fields in order.
    const Bytes expected = {0xC0, 0x3a, 0x5a, 0x7a, 0x9a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 0, 0, 7, 2, 1,
                            0, 0, 5, 0xaa, 0xbb, 0xcc, 0xdd, 0x11, 0x22, 0x33, 0x44, 0, 3, 9, 9, 9};
    EXPECT_EQ(wire, expected);
    ASSERT_TRUE(is_fec_datagram(wire));
    EXPECT_EQ(Bytes(fec_destination(wire)->begin(), fec_destination(wire)->end()), dcid);
    auto parsed = parse_fec(wire);
    ASSERT_EQ(parsed.kind, Parsed::ParityKind);
    EXPECT_EQ(parsed.parity.group, 7u);
    EXPECT_EQ(parsed.parity.k, 2);
    EXPECT_EQ(parsed.parity.digest(1), 0x11223344u);
    EXPECT_EQ(Bytes(parsed.parity.shard.begin(), parsed.parity.shard.end()), shard);

    Report r{100, 3, 2};
    auto rp = parse_fec(build_report(dcid, r));
    ASSERT_EQ(rp.kind, Parsed::ReportKind);
    EXPECT_EQ(rp.report, r);
}

TEST(FecWire, RejectsMalformedDatagrams) {
    const Bytes dcid(18, 0x42);
    const Bytes digests(8, 1), shard(5, 2);
    Bytes good = build_parity(dcid, Parity{1, 2, 1, 0, digests, shard});
    ASSERT_EQ(parse_fec(good).kind, Parsed::ParityKind);
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    const size_t body = 6 + dcid.size() + 2;  // after the kind byte
    struct Case {
        const char* what;
        Bytes wire;
    };
    const Case cases[] = {
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"k of 0", with(body + 4, 0)},
        {"m above the limit", with(body + 5, 9)},
        {"index not below m", with(body + 6, 1)},
        {"unknown kind", with(body - 1, 7)},
        {"source CID present", with(body - 2, 1)},
        {"CID longer than 20", with(5, 21)},
        {"manifest with a shard", with(body + 5, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_fec(c.wire).kind, Parsed::Bad) << c.what;
    // A QUIC short-header packet and a real version's long header are not ours.
    EXPECT_FALSE(is_fec_datagram(Bytes{0x40, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(is_fec_datagram(Bytes{0xC0, 0, 0, 0, 1, 8}));
}

TEST(Redundancy, ParityCostsLeastTimeForThePath) {
    // Round trip, and time to carry one 1280-byte datagram: a geostationary and an air-to-ground
    // cabin link.
    const PathCost geo{0.6, 1280 / 2.5e6}, atg{0.12, 1280 / 1e6};
    struct Case {
        size_t k;
        double p;
        Phase phase;
        PathCost path;
        size_t m;
    };
    const Case cases[] = {
        {32, 0.01, Phase::Tail, geo, 3},   {32, 0.005, Phase::Tail, geo, 2}, {32, 0.01, Phase::Tail, atg, 2},
        {1, 0.01, Phase::Idle, geo, 1},    {1, 0.01, Phase::Idle, atg, 0},   {4, 0.01, Phase::Idle, atg, 1},
        {32, 0.01, Phase::Bulk, geo, 0},   {32, 0.0, Phase::Tail, geo, 0},   {32, 0.3, Phase::Tail, geo, 8},
        {2, 0.5, Phase::Idle, geo, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parity_for(c.k, c.p, c.phase, c.path), c.m)
            << "k=" << c.k << " p=" << c.p << " phase=" << int(c.phase) << " rtt=" << c.path.round_trip_s;
    EXPECT_NEAR(more_lost_than(21, 1, 0.01), 0.0190, 0.0005);
    EXPECT_EQ(more_lost_than(3, 3, 0.5), 0.0);
}

TEST(Redundancy, EstimateStartsCautiousAndFollowsReports) {
    LossEstimate e;
    EXPECT_NEAR(e.rate(), 0.005, 1e-9);
    for (int i = 0; i < 20; ++i) e.add(1000, 10);
    EXPECT_NEAR(e.rate(), 0.01, 0.001);
    for (int i = 0; i < 40; ++i) e.add(1000, 0);
    EXPECT_LT(e.rate(), 1e-5);
    EXPECT_EQ(parity_for(32, e.rate(), Phase::Idle, PathCost{0.6, 1280 / 2.5e6}), 0u);
}

// Datagrams shaped like QUIC's: varied sizes, pseudo-random tails.
struct Link {
    std::mt19937 rng{11};
    FecSender sender{kMax};
    FecReceiver receiver{kMax};
    Bytes dcid = Bytes(18, 9);
    PathCost path{0.6, 1280 / 2.5e6};  // geostationary
    std::vector<Bytes> sent, arrived, rebuilt;

    Bytes datagram() { return random_bytes(rng, 200 + rng() % (kMax - 200)); }

    // Sends n datagrams in one group closed with `phase`; `lose` names datagrams and parities
    // (numbered after the data) lost on the way.
    void group(size_t n, Phase phase, std::set<size_t> lose) {
        std::vector<Bytes> out;
        for (size_t i = 0; i < n; ++i) {
            Bytes d = datagram();
            sent.push_back(d);
            bool full = sender.add(d, 0);
            if (!lose.count(i)) {
                receiver.on_datagram(d);
                arrived.push_back(d);
            }
            if (full) break;
        }
        sender.close(phase, path, dcid, out);
        for (size_t i = 0; i < out.size(); ++i) {
            if (lose.count(n + i)) continue;
            auto parsed = parse_fec(out[i]);
            ASSERT_EQ(parsed.kind, Parsed::ParityKind);
            receiver.on_parity(parsed.parity, rebuilt);
        }
    }
};

TEST(FecExchange, LostDatagramsAreRebuiltGroupByGroup) {
    Link link;
    // The estimate starts at 0.5 %: on this path a tail group of 32 gets 2 parities, an idle group of 4, 1.
    link.group(32, Phase::Tail, {3});
    link.group(32, Phase::Tail, {0, 31});
    link.group(4, Phase::Idle, {1});
    ASSERT_EQ(link.rebuilt.size(), 4u);
    std::set<Bytes> sent(link.sent.begin(), link.sent.end());
    for (const auto& r : link.rebuilt) EXPECT_TRUE(sent.count(r));
    EXPECT_EQ(link.receiver.counters().covered, 68u);
    EXPECT_EQ(link.receiver.counters().missing, 4u);
    EXPECT_EQ(link.receiver.counters().repaired, 4u);
}

TEST(FecExchange, LostParityAndTooManyLossesRebuildNothingFalse) {
    Link link;
    link.group(32, Phase::Tail, {32});          // only a parity lost: nothing to rebuild
    link.group(32, Phase::Tail, {1, 2, 3});     // three lost, two parities: not enough
    link.group(32, Phase::Tail, {5, 32});       // one lost and one parity lost: the other serves
    EXPECT_EQ(link.rebuilt.size(), 1u);
    EXPECT_EQ(link.receiver.counters().repaired, 1u);
    EXPECT_EQ(link.receiver.counters().rejected, 0u);
    // Three of 32 at once is a queue overflowing, not the sparse loss the estimate is for.
    EXPECT_EQ(link.receiver.counters().congested, 3u);
    EXPECT_EQ(link.receiver.counters().missing, 1u);
    // The group that could not be rebuilt is given up once enough newer groups wait.
    for (size_t i = 0; i < FecReceiver::kPendingGroups; ++i) link.group(8, Phase::Tail, {0, 1, 2, 3});
    EXPECT_GE(link.receiver.counters().unrecoverable, 3u);
}

TEST(FecExchange, ForgedParityRebuildsNothing) {
    Link link;
    std::vector<Bytes> out;
    Bytes lost;
    for (size_t i = 0; i < 8; ++i) {
        Bytes d = link.datagram();
        link.sender.add(d, 0);
        if (i == 2) lost = d;
        else link.receiver.on_datagram(d);
    }
    link.sender.close(Phase::Idle, link.path, link.dcid, out);
    ASSERT_FALSE(out.empty());
    // Same group and digests, shard replaced by noise: the rebuilt bytes do not match the digest.
    auto parsed = parse_fec(out[0]);
    Bytes noise = random_bytes(link.rng, parsed.parity.shard.size());
    Parity forged = parsed.parity;
    forged.shard = noise;
    Bytes forged_wire = build_parity(link.dcid, forged);
    link.receiver.on_parity(parse_fec(forged_wire).parity, link.rebuilt);
    EXPECT_TRUE(link.rebuilt.empty());
    EXPECT_EQ(link.receiver.counters().rejected, 1u);
    // A forged parity for a group never sent, naming digests nobody sent, rebuilds nothing either.
    Bytes digests(4 * 3, 0x5a);
    Bytes shard(50, 0x11);
    Bytes fake = build_parity(link.dcid, Parity{999, 3, 1, 0, digests, shard});
    link.receiver.on_parity(parse_fec(fake).parity, link.rebuilt);
    for (const auto& r : link.rebuilt) EXPECT_NE(r, lost);
    EXPECT_TRUE(link.rebuilt.empty());
}

TEST(FecExchange, ReportsMoveTheSendersEstimate) {
    Link link;
    for (int g = 0; g < 40; ++g) link.group(32, Phase::Bulk, {});
    auto r = link.receiver.take_report();
    ASSERT_TRUE(r);
    EXPECT_FALSE(link.receiver.take_report());  // nothing new
    link.sender.on_report(*r);
    EXPECT_LT(link.sender.loss_rate(), 0.001);
    // A lossy stretch raises it; an older report arriving late changes nothing.
    for (int g = 0; g < 40; ++g) link.group(32, Phase::Bulk, {1, 9});
    auto later = link.receiver.take_report();
    ASSERT_TRUE(later);
    link.sender.on_report(*later);
    double lossy = link.sender.loss_rate();
    EXPECT_GT(lossy, 0.02);
    link.sender.on_report(*r);
    EXPECT_EQ(link.sender.loss_rate(), lossy);
    // Tiny datagrams (acknowledgements) are never covered.
    EXPECT_FALSE(link.sender.add(Bytes(kMinCovered - 1, 1), 0));
    EXPECT_FALSE(link.sender.group_open());
}

}  // namespace
}  // namespace corvane::core::fec
