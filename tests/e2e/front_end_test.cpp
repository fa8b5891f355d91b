// Exact reply bytes of the loopback proxies against a live engine.
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/raw_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(char(x));
    return s;
}

const std::string kReply07 = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kReply02 = bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kReply00 = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

TEST_F(TunnelFixture, Socks5BindAndUdpAssociateAreNotSupported) {
    start_engine(1);
    ASSERT_TRUE(wait_warm(1));
    for (int command : {2, 3}) {
        RawClient c(socks_port_);
        ASSERT_TRUE(c.connected());
        c.send(bytes({5, 1, 0}));
        EXPECT_EQ(c.read_exact(2), bytes({5, 0}));
        c.send(bytes({5, command, 0, 1, 127, 0, 0, 1, 0, 80}));
        EXPECT_EQ(c.read_exact(10), kReply07) << "command " << command;
        EXPECT_EQ(c.read_all(2s), "") << "nothing follows the refusal";
    }
}

TEST_F(TunnelFixture, Socks5OnlyOfferingPasswordAuthStillProceedsAndTunnels) {
    start_engine(2);
    ASSERT_TRUE(wait_warm(2));
    RawClient c(socks_port_);
    c.send(bytes({5, 1, 2}));  // username/password only
    ASSERT_EQ(c.read_exact(2), bytes({5, 0}));
    std::string host = "127.0.0.1";
    std::string req = bytes({5, 1, 0, 3, int(host.size())}) + host +
                      bytes({origin_->port() >> 8, origin_->port() & 0xff});
    c.send(req + "GET /text/1000 HTTP/1.1\r\nHost: x\r\n\r\n");  // early data right behind the request
    ASSERT_EQ(c.read_exact(10), kReply00);
    std::string resp = c.read_all();
    EXPECT_NE(resp.find("200 OK"), std::string::npos);
    EXPECT_TRUE(resp.ends_with(std::string(reinterpret_cast<const char*>(origin_text(1000).data()), 1000)));
}

TEST_F(TunnelFixture, BlockerRefusesListedHostsOnSocksAndConnectButNotPlainHttp) {
    start_engine(1, /*block_trackers=*/true);
    ASSERT_TRUE(wait_warm(1));
    {
        RawClient c(socks_port_);
        c.send(bytes({5, 1, 0}));
        ASSERT_EQ(c.read_exact(2), bytes({5, 0}));
        std::string host = "stats.DoubleClick.net..";
        c.send(bytes({5, 1, 0, 3, int(host.size())}) + host + bytes({1, 187}));
        EXPECT_EQ(c.read_exact(10), kReply02);
    }
    {
        RawClient c(http_port_);
        c.send("CONNECT www.google-analytics.com:443 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(c.read_all(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    }
    EXPECT_EQ(stats().blocked_trackers, 2u);
    {
        // Not listed: passes.
        RawClient c(http_port_);
        c.send("CONNECT 127.0.0.1:" + std::to_string(origin_->port()) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.read_exact(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    }
}

TEST_F(TunnelFixture, NoCarrierMeansGeneralFailureAndBadGatewayAfterTheWait) {
    relay_->kill();
    start_engine(1);
    {
        RawClient c(socks_port_);
        c.send(bytes({5, 1, 0}));
        ASSERT_EQ(c.read_exact(2), bytes({5, 0}));
        c.send(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
        EXPECT_EQ(c.read_exact(10, 10s), bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    }
    {
        RawClient c(http_port_);
        c.send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(c.read_all(10s), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
}

}  // namespace
}  // namespace corvane::testing
