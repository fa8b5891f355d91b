// Exact reply bytes of the loopback proxies against a live engine.
#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/raw_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Builds a string from numbers so that zero bytes are kept, which a plain string literal would
// lose. Values above 127 keep their bit pattern, so 0xFF compares equal to the byte received.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(char(x));
    return s;
}

// A SOCKS5 reply is 10 bytes here: version 5, the result code, a reserved 0, address type 1
// (IPv4), then four address bytes and two port bytes, all zero. The codes are 7 for an unsupported
// command, 2 for a connection not allowed and 0 for success.
const std::string kReply07 = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kReply02 = bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string kReply00 = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

TEST_F(TunnelFixture, Socks5BindAndUdpAssociateAreNotSupported) {
    start_engine(1);
    ASSERT_TRUE(wait_warm(1));
    // In SOCKS5, 2 is BIND and 3 is UDP ASSOCIATE; CONNECT is 1.
    for (int command : {2, 3}) {
        RawClient c(socks_port_);
        ASSERT_TRUE(c.connected());
        // The greeting offers one method, 0, meaning no authentication. The answer {5, 0} accepts
        // it, and only then is the command sent.
        c.send(bytes({5, 1, 0}));
        EXPECT_EQ(c.read_exact(2), bytes({5, 0}));
        c.send(bytes({5, command, 0, 1, 127, 0, 0, 1, 0, 80}));
        EXPECT_EQ(c.read_exact(10), kReply07) << "command " << command;
        EXPECT_EQ(c.read_all(2s), "") << "nothing follows the refusal";
    }
}

TEST_F(TunnelFixture, Socks5WithoutNoAuthOrWithABadTargetIsRefusedBeforeAnythingIsSent) {
    start_engine(2);
    ASSERT_TRUE(wait_warm(2));
    {
        RawClient c(socks_port_);
        c.send(bytes({5, 1, 2}));  // username/password only
        // 0xFF says that none of the offered methods is acceptable, after which the connection
        // ends.
        EXPECT_EQ(c.read_exact(2), bytes({5, 0xFF}));
        EXPECT_EQ(c.read_all(2s), "");
    }
    const std::string nul_host("127.0.0.1\0.evil", 15);
    for (const std::string& req : {bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 0}),  // port 0
                                   bytes({5, 1, 0, 3, int(nul_host.size())}) + nul_host + bytes({0, 80}),
                                   bytes({5, 1, 0, 3, 0, 0, 80})}) {  // empty name
        RawClient c(socks_port_);
        c.send(bytes({5, 1, 0}));
        ASSERT_EQ(c.read_exact(2), bytes({5, 0}));
        c.send(req);
        // A bad target gets the general failure code 1, not the 7 used for unsupported commands.
        EXPECT_EQ(c.read_exact(10), bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(c.read_all(2s), "");
    }
    EXPECT_EQ(stats().total_streams, 0u) << "no stream was opened for a refused request";
}

TEST_F(TunnelFixture, Socks5ClientThatSendsItsRequestAndDataAtOnceIsServed) {
    start_engine(1);
    ASSERT_TRUE(wait_warm(1));
    RawClient c(socks_port_);
    // Greeting, CONNECT request and HTTP request arrive together, so the proxy may read past the
    // part it is parsing. It has to keep the surplus and pass the HTTP bytes on once the stream is
    // open.
    ASSERT_TRUE(c.send(socks5_connect_all_at_once(
        origin_->port(), "GET /text/100 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    EXPECT_EQ(c.read_exact(2), bytes({5, 0}));
    EXPECT_EQ(c.read_exact(10), kReply00);
    std::string response = c.read_all();
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200")) << response.substr(0, 80);
    // The body starts 4 bytes after the blank line is found, so the subtraction leaves just the
    // body's length.
    EXPECT_EQ(response.size() - (response.find("\r\n\r\n") + 4), 100u) << "the bytes sent with the request reached the origin";
}

TEST_F(TunnelFixture, HttpBadTargetsGet400AndOpenNoStream) {
    start_engine(1);
    ASSERT_TRUE(wait_warm(1));
    const std::string port = std::to_string(origin_->port());
    // The length of 12 covers 9 address characters, the zero byte, "x" and ":". The real port
    // follows, so the zero byte in the host is the one thing wrong with this target.
    const std::string nul_target = std::string("127.0.0.1\0x:", 12) + port;
    // 0 and 65536 lie just outside the valid ports 1 to 65535; "abc" is not a number at all.
    for (const std::string& target : {std::string("127.0.0.1:0"), std::string("127.0.0.1:65536"),
                                      std::string("127.0.0.1:abc"), nul_target}) {
        RawClient c(http_port_);
        c.send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.read_all(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            << target;
    }
    RawClient c(http_port_);
    // The same bad port in the absolute URL of a plain request, which must be refused just as
    // CONNECT is.
    c.send("GET http://127.0.0.1:abc/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_all(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(stats().total_streams, 0u);
}

TEST_F(TunnelFixture, HttpHeadEndingInBareLineFeedsIsServed) {
    start_engine(1);
    ASSERT_TRUE(wait_warm(1));
    RawClient c(http_port_);
    c.send("GET " + origin_->url("/text/100") + " HTTP/1.1\nHost: x\n\n");
    std::string resp = c.read_all();
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK", 0), 0u) << resp;
    EXPECT_TRUE(resp.ends_with(std::string(reinterpret_cast<const char*>(origin_text(100).data()), 100)));
}

TEST_F(TunnelFixture, BlockerRefusesListedHostsOnSocksConnectAndPlainHttp) {
    start_engine(1, /*block_trackers=*/true);
    ASSERT_TRUE(wait_warm(1));
    {
        RawClient c(socks_port_);
        c.send(bytes({5, 1, 0}));
        ASSERT_EQ(c.read_exact(2), bytes({5, 0}));
        // A subdomain in mixed case with two trailing dots must still match the listed domain.
        std::string host = "stats.DoubleClick.net..";
        // The port is sent high byte first: 1 * 256 + 187 = 443.
        c.send(bytes({5, 1, 0, 3, int(host.size())}) + host + bytes({1, 187}));
        EXPECT_EQ(c.read_exact(10), kReply02);
    }
    {
        RawClient c(http_port_);
        c.send("CONNECT www.google-analytics.com:443 HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(c.read_all(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    }
    {
        // A plain request to a listed host: the same on both tiers.
        RawClient c(http_port_);
        c.send("GET http://www.google-analytics.com/collect HTTP/1.1\r\nHost: www.google-analytics.com\r\n\r\n");
        EXPECT_EQ(c.read_all(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    }
    // One for each of the three refusals above: SOCKS5, CONNECT and plain HTTP.
    EXPECT_EQ(stats().blocked_trackers, 3u);
    {
        // Not listed: passes.
        RawClient c(http_port_);
        c.send("CONNECT 127.0.0.1:" + std::to_string(origin_->port()) + " HTTP/1.1\r\n\r\n");
        // 39 is the full length of this reply, 35 characters and two line ends. The tunnel stays
        // open afterwards, so reading to the end would wait.
        EXPECT_EQ(c.read_exact(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    }
}

TEST_F(TunnelFixture, NoCarrierMeansGeneralFailureAndBadGatewayAfterTheWait) {
    // Killed before the engine starts, so no carrier ever becomes warm and there is no wait_warm
    // here.
    relay_->kill();
    start_engine(1);
    {
        RawClient c(socks_port_);
        c.send(bytes({5, 1, 0}));
        ASSERT_EQ(c.read_exact(2), bytes({5, 0}));
        c.send(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
        // The engine holds the request for a while in case a carrier appears, so the read limit of
        // 10 s has to be longer than that wait.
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
