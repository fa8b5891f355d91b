// Parity beside the packets over a lossy forwarder: losses rebuilt on both sides with every
// byte intact, forged parity harmless, and an end that never offered it unaffected.
#include <random>

#include "core/fec/fec_wire.h"
#include "quic/quic_test_fixture.h"
#include "support/process.h"
#include "support/udp_forwarder.h"

namespace corvane::test {
namespace {

using testing::UdpDelayForwarder;
namespace fec = core::fec;

// Accepts one connection; offers parity when asked, then echoes.
asio::awaitable<void> serve_one(std::shared_ptr<quic::Server> server, bool offer,
                                std::shared_ptr<std::promise<std::shared_ptr<quic::Connection>>> got) {
    auto c = co_await server->accept();
    if (!c) co_return;
    (*c)->admit();
    if (offer) (*c)->offer_fec();
    got->set_value(*c);
    co_await echo_connection(*c);
}

class QuicParity : public QuicFixture {
protected:
    // Starts the server and a client through a forwarder with `filter`.
    void start(bool server_offers, UdpDelayForwarder::Filter filter) {
        start_server(false);
        auto got = std::make_shared<std::promise<std::shared_ptr<quic::Connection>>>();
        auto fut = got->get_future();
        asio::co_spawn(io_, serve_one(server_, server_offers, got), asio::detached);
        fwd_ = std::make_unique<UdpDelayForwarder>(0, server_->local_endpoint().port(), std::move(filter));
        asio::ip::udp::endpoint via(asio::ip::make_address("127.0.0.1"), fwd_->port());
        auto c = run(quic::connect(ex(), via, client_settings(), 5000ms));
        ASSERT_TRUE(c.ok()) << c.error().message;
        client_ = *c;
        ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
        server_conn_ = fut.get();
    }

    // Sends `n` bytes on a new stream and checks the echo, byte for byte.
    void echo(size_t n) {
        Bytes data = pattern(n, 3);
        auto s = run(client_->open_bidi_stream());
        ASSERT_TRUE(s.ok());
        auto reader = asio::co_spawn(io_, read_to_end(*s), asio::use_future);
        ASSERT_TRUE(run((*s)->write_all(data), 60s).ok());
        (*s)->finish();
        ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
        auto back = reader.get();
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_TRUE(*back == data) << "echo differs";
    }

    std::unique_ptr<UdpDelayForwarder> fwd_;
    std::shared_ptr<quic::Connection> client_, server_conn_;
};

// Drops a seeded 3 % of the QUIC datagrams each way, parity included, once the handshake
// is through (the first 20 datagrams pass).
UdpDelayForwarder::Filter seeded_loss(uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    auto seen = std::make_shared<int>(0);
    return [rng, seen](bool, std::string&, std::vector<std::string>&) {
        return ++*seen < 20 || (*rng)() % 100 >= 3;
    };
}

TEST_F(QuicParity, LossesAreRebuiltOnBothSidesAndEveryByteArrives) {
    start(true, seeded_loss(5));
    client_->enable_fec();
    echo(3 << 20);
    // Both directions carried data, so both ends rebuilt some of what the forwarder dropped.
    ASSERT_TRUE(corvane::testing::wait_until([&] {
        return client_->fec_counters().repaired > 0 && server_conn_->fec_counters().repaired > 0;
    }, 10s));
    auto cc = client_->fec_counters(), sc = server_conn_->fec_counters();
    EXPECT_TRUE(cc.enabled && sc.enabled);
    EXPECT_GT(cc.parity_datagrams, 0u);
    EXPECT_GT(sc.parity_datagrams, 0u);
    EXPECT_EQ(cc.rejected + sc.rejected, 0u);
    // The loss each end measured reaches the other's sender: its estimate left the prior of
    // 1 in 200.
    EXPECT_NE(sc.loss_estimate, 0.005);
    EXPECT_NE(cc.loss_estimate, 0.005);
    EXPECT_FALSE(client_->closed());
}

TEST_F(QuicParity, ForgedParityIsRejectedAndChangesNothing) {
    // Towards the client: 3 % loss, and before every genuine parity a copy whose shard is
    // noise, naming the same group and datagrams.
    auto loss = seeded_loss(9);
    auto forge = [loss](bool to_server, std::string& d, std::vector<std::string>& extra) {
        if (!loss(to_server, d, extra)) return false;
        ByteView v(reinterpret_cast<const uint8_t*>(d.data()), d.size());
        auto parsed = fec::parse_fec(v);
        if (to_server || parsed.kind != fec::Parsed::ParityKind || parsed.parity.m == 0) return true;
        auto dcid = fec::fec_destination(v);
        Bytes noise(parsed.parity.shard.size(), 0x5a);
        fec::Parity forged = parsed.parity;
        forged.shard = noise;
        Bytes wire = fec::build_parity(*dcid, forged);
        extra.emplace_back(wire.begin(), wire.end());
        extra.push_back(d);
        return false;  // the forged copy first, then the genuine one
    };
    start(true, forge);
    client_->enable_fec();
    echo(2 << 20);
    EXPECT_GT(client_->fec_counters().rejected, 0u);
    EXPECT_FALSE(client_->closed());
    echo(64 << 10);  // still in use
}

TEST_F(QuicParity, AnEndThatNeverOfferedItIsUnaffected) {
    // The client starts parity on its own; the server never offered it, so it drops the
    // client's parity and sends none.
    start(false, seeded_loss(13));
    client_->enable_fec();
    echo(1 << 20);
    EXPECT_FALSE(server_conn_->fec_counters().enabled);
    EXPECT_EQ(server_conn_->fec_counters().parity_datagrams, 0u);
    EXPECT_EQ(client_->fec_counters().repaired, 0u);
}

}  // namespace
}  // namespace corvane::test
