/*
 * Checks the HTTP proxy codec on plain byte buffers, with no sockets. The request tests feed text
 * through a helper that finds the end of the head, hands the head and the remaining bytes to
 * plan_http_request, and then check the plan's kind, host, port and initial bytes. The head finder
 * and the body framer are also tested alone with input cut at many points, because a stream may
 * deliver a request in pieces of any size. The fixed reply texts are compared last.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/proxy/http_codec.h"

namespace corvane::client {
namespace {

using Kind = HttpPlan::Kind;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Splits a full request at its head end the way the handler does, then plans it.
HttpPlan plan(std::string_view request) {
    // The view borrows the caller's string. Several tests read the plan after their temporary
    // request is gone, so a plan has to own its host and initial bytes.
    ByteView all = as_bytes(request);
    auto end = find_head_end(all);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns a plan.
    EXPECT_TRUE(end.has_value()) << request;
    if (!end) return {};
    // head_len leaves the terminator out and body_start lies just past it. For "A\r\n\r\nB" they
    // are 1 and 5, so the head is "A" and the body "B".
    return plan_http_request(all.first(end->head_len), all.subspan(end->body_start));
}

// A CONNECT target may be a name or a bracketed IPv6 address. The brackets are stripped from the
// host, and a missing port becomes 443.
TEST(HttpConnect, Targets) {
    struct Case {
        const char* name;
        std::string request;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"host and port", "CONNECT example.com:8443 HTTP/1.1\r\nHost: example.com:8443\r\n\r\n", "example.com", 8443},
        {"bracketed v6", "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", "2001:db8::1", 8443},
        {"no port means 443", "CONNECT example.com HTTP/1.1\r\n\r\n", "example.com", 443},
        {"bracketed v6 without port", "CONNECT [::1] HTTP/1.1\r\n\r\n", "::1", 443},
        {"method case ignored", "connect a.test:444 HTTP/1.1\r\n\r\n", "a.test", 444},
        {"mixed case method", "CoNnEcT a.test:1 HTTP/1.0\r\n\r\n", "a.test", 1},
        {"extra request-line parts ignored", "CONNECT a.test:2 HTTP/1.1 junk more\r\n\r\n", "a.test", 2},
        {"unicode space separators", "CONNECT\u00A0a.test:3\u3000HTTP/1.1\r\n\r\n", "a.test", 3},
        {"bare LF line ends", "CONNECT a.test:4 HTTP/1.1\nHost: a\r\n\r\n", "a.test", 4},
        {"bare LF head end", "CONNECT a.test:5 HTTP/1.1\nHost: a\n\n", "a.test", 5},
    };
    for (const Case& c : cases) {
        HttpPlan p = plan(c.request);
        EXPECT_EQ(p.kind, Kind::Connect) << c.name;
        EXPECT_EQ(p.host, c.host) << c.name;
        EXPECT_EQ(p.port, c.port) << c.name;
        // Each request stops at its blank line, so nothing is left over for the tunnel.
        EXPECT_TRUE(p.initial.empty()) << c.name;
    }
}

TEST(HttpConnect, EarlyTunnelBytesKept) {
    // The length is given because the fifth byte is NUL: built from the pointer alone, the string
    // would stop after four bytes. The full count is 9 binary bytes, 4 line-end bytes and "zz".
    std::string tls("\x16\x03\x01\x02\x00\x01\x00\x01\xFC\r\n\r\nzz", 15);
    HttpPlan p = plan("CONNECT a.test:443 HTTP/1.1\r\nHost: a.test\r\n\r\n" + tls);
    ASSERT_EQ(p.kind, Kind::Connect);
    EXPECT_EQ(str(p.initial), tls);  // byte for byte, including a second blank line
}

TEST(HttpForward, RewritesAbsoluteTarget) {
    // The header match ignores case and needs no space after the colon, but covers the whole name,
    // so three Proxy-Connection lines go while X-Proxy-Connection stays. Host and port come from
    // the absolute target, which shrinks to its path and query.
    HttpPlan p = plan(
        "GET http://example.com:8080/a/b?x=1&y=%20 HTTP/1.1\r\n"
        "Host: example.com:8080\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "User-Agent: t\r\n"
        "PROXY-CONNECTION: close\r\n"
        "proxy-connection:x\r\n"
        "Accept: */*\r\n"
        "X-Proxy-Connection: stays\r\n"
        "\r\nBODY");
    ASSERT_EQ(p.kind, Kind::Forward);
    EXPECT_EQ(p.host, "example.com");
    EXPECT_EQ(p.port, 8080);
    EXPECT_EQ(str(p.initial),
              "GET /a/b?x=1&y=%20 HTTP/1.1\r\n"
              "Host: example.com:8080\r\n"
              "User-Agent: t\r\n"
              "Accept: */*\r\n"
              "X-Proxy-Connection: stays\r\n"
              "Connection: close\r\n\r\n");
    // No length declared: "BODY" is not part of this request and goes nowhere.
    ASSERT_TRUE(p.body);
    // With neither Content-Length nor Transfer-Encoding, the framer is complete before it has
    // taken a byte.
    EXPECT_TRUE(p.body->complete());
}

TEST(HttpForward, TargetForms) {
    struct Case {
        const char* name;
        std::string request;
        std::string host;
        uint16_t port;
        // The request line and the kept headers only; the closing header and blank line, the same
        // for all rows, are added in the loop.
        std::string forwarded;
    } cases[] = {
        {"no path", "GET http://example.com HTTP/1.1\r\n\r\n", "example.com", 80, "GET / HTTP/1.1\r\n"},
        {"root path", "HEAD http://h.test/ HTTP/1.0\r\n\r\n", "h.test", 80, "HEAD / HTTP/1.0\r\n"},
        {"query without path", "GET http://h.test?q HTTP/1.1\r\n\r\n", "h.test?q", 80, "GET / HTTP/1.1\r\n"},
        {"bracketed v6 authority", "GET http://[::1]:81/x HTTP/1.1\r\n\r\n", "::1", 81, "GET /x HTTP/1.1\r\n"},
        {"POST body kept", "POST http://h.test/f HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "h.test", 80,
         "POST /f HTTP/1.1\r\nContent-Length: 3\r\n"},
        {"CR-less header lines normalised", "GET http://h.test/ HTTP/1.1\nA: 1\nB: 2\r\n\r\n", "h.test", 80,
         "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n"},
        {"bare LF head", "GET http://h.test/ HTTP/1.1\nA: 1\n\n", "h.test", 80, "GET / HTTP/1.1\r\nA: 1\r\n"},
        {"keep-alive asked, close sent", "GET http://h.test/ HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "h.test",
         80, "GET / HTTP/1.1\r\n"},
        {"invalid utf-8 header replaced", "GET http://h.test/ HTTP/1.1\r\nX: \xFF\r\n\r\n", "h.test", 80,
         "GET / HTTP/1.1\r\nX: \xEF\xBF\xBD\r\n"},
    };
    for (const Case& c : cases) {
        HttpPlan p = plan(c.request);
        EXPECT_EQ(p.kind, Kind::Forward) << c.name;
        EXPECT_EQ(p.host, c.host) << c.name;
        EXPECT_EQ(p.port, c.port) << c.name;
        // A Connection header from the client is dropped and this one ends the head, so the
        // keep-alive row expects only close.
        std::string want = c.forwarded + "Connection: close\r\n\r\n";
        // The name is turned into a std::string because == on two char pointers would compare
        // addresses. This row alone has a body, and its three declared bytes follow the head in
        // initial.
        if (std::string(c.name) == "POST body kept") want += "abc";
        EXPECT_EQ(str(p.initial), want) << c.name;
    }
}

// Anything that would send bytes somewhere the client did not clearly name is a 400.
TEST(HttpPlanRequest, MalformedTargetsAndFramingAreBadRequests) {
    const char* requests[] = {
        "CONNECT a.test:0 HTTP/1.1\r\n\r\n",
        "CONNECT a.test:65536 HTTP/1.1\r\n\r\n",
        "CONNECT a.test:abc HTTP/1.1\r\n\r\n",
        "CONNECT a.test: HTTP/1.1\r\n\r\n",
        "CONNECT a.test:+80 HTTP/1.1\r\n\r\n",
        "CONNECT :443 HTTP/1.1\r\n\r\n",
        "CONNECT 2001:db8::1 HTTP/1.1\r\n\r\n",
        "CONNECT [::1]x HTTP/1.1\r\n\r\n",
        "GET http://h.test:99999/ HTTP/1.1\r\n\r\n",
        "GET /only/path HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET https://h.test/p HTTP/1.1\r\n\r\n",
        "GET http:// HTTP/1.1\r\n\r\n",
        "POST http://h.test/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST http://h.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
        "POST http://h.test/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST http://h.test/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
    };
    for (const char* r : requests) EXPECT_EQ(plan(r).kind, Kind::BadRequest) << r;
    // A NUL inside the host is refused, not cut short.
    const char raw[] = "CONNECT evil.test\0.good.test:443 HTTP/1.1\r\n\r\n";
    // sizeof counts the closing NUL, hence the minus one. Without an explicit length the string
    // would end at "evil.test" and lose the NUL being tested.
    std::string nul(raw, sizeof raw - 1);
    EXPECT_EQ(plan(nul).kind, Kind::BadRequest);
}

// Calls plan_http_request directly, since these heads have no blank line for the helper to find. A
// first line with fewer than three parts gives Close, not BadRequest; the last head starts with a
// line end, so its first line is empty.
TEST(HttpPlanRequest, TooFewPartsCloses) {
    for (std::string head : {"", "GET", "GET /", "CONNECT a:1", "   ", "\r\nGET / HTTP/1.1"}) {
        HttpPlan p = plan_http_request(as_bytes(head), {});
        EXPECT_EQ(p.kind, Kind::Close) << "[" << head << "]";
    }
}

// A head ends at two adjacent line ends, each "\r\n" or a bare "\n", so the terminator is two to
// four bytes long and the earliest one wins. "GET / HTTP/1.1" is 14 bytes, which with a four-byte
// terminator gives 14 and 18.
TEST(HttpHeadEnd, Find) {
    struct Case {
        std::string buf;
        std::optional<HeadEnd> at;
    } cases[] = {
        {"", std::nullopt},
        {"\r\n\r", std::nullopt},
        {"A\r\nB\n", std::nullopt},
        {"\r\n\r\n", HeadEnd{0, 4}},
        {"GET / HTTP/1.1\r\n\r\n", HeadEnd{14, 18}},
        {"A\n\nB\r\n\r\n", HeadEnd{1, 3}},  // bare line feeds end a head too
        {"A\r\n\nB", HeadEnd{1, 4}},
        {"A\n\r\nB", HeadEnd{1, 4}},
        {"A\r\n\r\nB\r\n\r\n", HeadEnd{1, 5}},
    };
    for (const Case& c : cases) EXPECT_EQ(find_head_end(as_bytes(c.buf)), c.at) << c.buf;
}

// The handler appends each read and searches the whole buffer again: the end must be
// found in the read that completes "\r\n\r\n", wherever the reads are split.
TEST(HttpHeadEnd, FoundAtEverySplit) {
    // Two tunnel bytes follow the terminator, so the search cannot rely on the buffer ending with
    // it.
    const std::string request = "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test\r\n\r\n\x16\x03";
    const size_t head_end = request.find("\r\n\r\n");
    for (size_t cut1 = 0; cut1 <= request.size(); ++cut1) {
        // cut2 starts at cut1, so empty reads are covered as well.
        for (size_t cut2 = cut1; cut2 <= request.size(); ++cut2) {
            Bytes buf;
            std::optional<HeadEnd> found;
            size_t found_after = 0;
            for (auto [from, to] : {std::pair{size_t(0), cut1}, {cut1, cut2}, {cut2, request.size()}}) {
                buf.insert(buf.end(), request.begin() + from, request.begin() + to);
                // Only the first hit is recorded, with the buffer length at that moment.
                if (!found && (found = find_head_end(buf))) found_after = to;
            }
            ASSERT_TRUE(found) << cut1 << "/" << cut2;
            ASSERT_EQ(found->head_len, head_end) << cut1 << "/" << cut2;
            // Found in the first read that holds the whole terminator.
            size_t need = head_end + 4;
            // Here head_end is 41, need is 45 and the request is 47 bytes long. Cuts at 20 and 45
            // complete the terminator in the second read; cuts at 20 and 44 leave it to the third,
            // giving 47.
            size_t expect_after = need <= cut1 ? cut1 : need <= cut2 ? cut2 : request.size();
            ASSERT_EQ(found_after, expect_after) << cut1 << "/" << cut2;
        }
    }
}

TEST(HttpHeadEnd, ByteByByte) {
    const std::string request = "GET http://h/ HTTP/1.1\r\nA: b\r\n\r\n";
    Bytes buf;
    for (size_t i = 0; i < request.size(); ++i) {
        buf.push_back(uint8_t(request[i]));
        // The first "\r\n" must not count as an end; only the very last byte completes the blank
        // line.
        EXPECT_EQ(find_head_end(buf).has_value(), i == request.size() - 1) << i;
    }
}

// The framer must stop exactly at the end of one request's body, however the bytes arrive.
TEST(RequestBody, StopsAtTheEndOfTheBodyAtEverySplit) {
    struct Case {
        const char* name;
        // A fresh framer that is copied for every cut, because take() changes its state.
        RequestBodyFramer framer;
        std::string body;
    } cases[] = {
        {"no body", RequestBodyFramer::none(), ""},
        {"length", RequestBodyFramer::length(5), "hello"},
        {"chunked", RequestBodyFramer::chunked(), "5\r\nhello\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
        {"chunked with trailer", RequestBodyFramer::chunked(), "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
        {"chunked bare LF", RequestBodyFramer::chunked(), "3\nabc\n0\n\n"},
    };
    // A second request follows each body directly, so taking one byte too many shows in the count.
    const std::string next = "GET http://other.test/ HTTP/1.1\r\n\r\n";
    for (const Case& c : cases) {
        const std::string all = c.body + next;
        for (size_t cut = 0; cut <= all.size(); ++cut) {
            RequestBodyFramer f = c.framer;
            size_t taken = f.take(as_bytes(std::string_view(all).substr(0, cut)));
            // take() returns how many bytes belonged to the body, chunk size lines and trailers
            // included. For "hello" cut at 3 the calls take 3 and 2; cut at 8, the first takes 5
            // and the second is skipped.
            if (!f.complete()) taken += f.take(as_bytes(std::string_view(all).substr(cut)));
            EXPECT_TRUE(f.complete()) << c.name << " cut " << cut;
            EXPECT_EQ(taken, c.body.size()) << c.name << " cut " << cut;
        }
    }
}

// The inputs are a size that is not hex, data running past its declared 5 bytes, a size of 2^64,
// which is one more than 64 bits can hold, and an empty size line.
TEST(RequestBody, MalformedChunksFail) {
    for (const char* bad : {"zz\r\n", "5\r\nhelloX\r\n", "10000000000000000\r\n", "\r\n"}) {
        RequestBodyFramer f = RequestBodyFramer::chunked();
        f.take(as_bytes(bad));
        EXPECT_TRUE(f.failed()) << bad;
    }
    RequestBodyFramer endless = RequestBodyFramer::chunked();
    // No line end ever arrives, so the framer has to fail on the digits alone instead of waiting
    // for more.
    endless.take(as_bytes(std::string(10000, '1')));  // a size line that never ends
    EXPECT_TRUE(endless.failed());
}

// The error replies declare an empty body. The 200 declares none, because whatever follows its
// blank line already belongs to the tunnel.
TEST(HttpReplies, ExactText) {
    EXPECT_EQ(kHttpTunnelOpen, "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(kHttpBlocked, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(kHttpNoStream, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(kHttpBadRequest, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace corvane::client
