/*
 * Feeds hand-built byte strings to the SOCKS5 handshake and checks which action ends it, then pins
 * the fixed reply bytes and the IPv6 text form. The handshake does no I/O: drive() asks wanted()
 * for a length, passes exactly that many bytes to feed(), and acts on the returned action until a
 * final one comes or the input runs out. cat() and domain_request() assemble the input, and
 * Outcome carries back the final action, the target and the number of bytes used.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "client/proxy/socks5_codec.h"

namespace corvane::client {
namespace {

using Action = Socks5Handshake::Action;

// Drives the handshake the way the I/O layer does: exact-length reads off `wire`.
struct Outcome {
    Action last = Action::ReadMore;  // ReadMore here means the input ran out first
    // Nothing is written anywhere; this records that the handshake asked for the method reply
    // along the way.
    bool method_selection_sent = false;
    size_t consumed = 0;
    // Copied from the handshake on any final action, but the tests compare host and port just for
    // Connect.
    std::string host;
    uint16_t port = 0;
};

Outcome drive(const Bytes& wire) {
    Socks5Handshake hs;
    Outcome o;
    while (true) {
        size_t n = hs.wanted();
        // A read that would run past the input ends the drive with `last` still ReadMore, and the
        // leftover bytes are not counted as consumed.
        if (o.consumed + n > wire.size()) return o;
        Action a = hs.feed(ByteView(wire.data() + o.consumed, n));
        o.consumed += n;
        // This action is an intermediate step: the request still follows, so the loop goes on.
        // Anything other than this and ReadMore is final.
        if (a == Action::SendMethodSelection) {
            o.method_selection_sent = true;
            continue;
        }
        if (a == Action::ReadMore) continue;
        o.last = a;
        o.host = hs.host();
        o.port = hs.port();
        return o;
    }
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kNoAuthGreeting = {0x05, 0x01, 0x00};

// The length goes into one byte, so names up to 255 bytes are described correctly and 256 would
// wrap to 0. The port is sent high byte first: 443 becomes 0x01, 0xBB. A string_view keeps NUL
// bytes inside the name, which one rejection case depends on.
Bytes domain_request(std::string_view name, uint16_t port) {
    Bytes b = {0x05, 0x01, 0x00, 0x03, uint8_t(name.size())};
    for (char c : name) b.push_back(uint8_t(c));
    b.push_back(uint8_t(port >> 8));
    b.push_back(uint8_t(port));
    return b;
}

// The greeting is version, method count, methods; "several methods" offers three, with 0x00 among
// them. In the IPv6 case 0x1F, 0x90 is 8080. The stray byte 0xFF in a domain is not an error: the
// host comes back with U+FFFD in its place, the bytes EF BF BD.
TEST(Socks5Handshake, ConnectRequests) {
    Bytes v6_loopback(16, 0);
    v6_loopback[15] = 1;
    struct Case {
        const char* name;
        Bytes wire;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"ipv4", cat({kNoAuthGreeting, {0x05, 0x01, 0x00, 0x01, 192, 0, 2, 7, 0x01, 0xBB}}), "192.0.2.7", 443},
        {"domain", cat({kNoAuthGreeting, domain_request("example.com", 80)}), "example.com", 80},
        {"ipv6 loopback", cat({kNoAuthGreeting, {0x05, 0x01, 0x00, 0x04}, v6_loopback, {0x1F, 0x90}}), "::1", 8080},
        {"several methods", cat({{0x05, 0x03, 0x00, 0x01, 0x02}, domain_request("b", 65535)}), "b", 65535},
        {"invalid utf-8 domain", cat({kNoAuthGreeting, domain_request("x\xFFy", 9)}), "x\xEF\xBF\xBDy", 9},
        {"255-byte domain", cat({kNoAuthGreeting, domain_request(std::string(255, 'd'), 443)}),
         std::string(255, 'd'), 443},
    };
    for (const Case& c : cases) {
        // Tunnel bytes after the request must not be eaten by the handshake.
        Bytes wire = cat({c.wire, {0x16, 0x03, 0x01}});
        Outcome o = drive(wire);
        EXPECT_EQ(o.last, Action::Connect) << c.name;
        EXPECT_TRUE(o.method_selection_sent) << c.name;
        EXPECT_EQ(o.host, c.host) << c.name;
        EXPECT_EQ(o.port, c.port) << c.name;
        // Equality with the length before the three extra bytes were added proves that they were
        // left for the tunnel.
        EXPECT_EQ(o.consumed, c.wire.size()) << c.name;
    }
}

// A refusal at the greeting comes before any method reply, hence the false flags; every request
// error comes after it. A wrong version is Close in the greeting but RejectCommand in the request.
// The "address type 0" input stops after the four header bytes and still expects Close, so the
// type must be judged without waiting for an address.
TEST(Socks5Handshake, RejectionsAndCloses) {
    struct Case {
        const char* name;
        Bytes wire;
        Action want;
        bool method_selection_sent;
    } cases[] = {
        {"greeting version 4", {0x04, 0x01, 0x00}, Action::Close, false},
        {"bind", cat({kNoAuthGreeting, {0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0, 80}}), Action::RejectCommand, true},
        {"udp associate", cat({kNoAuthGreeting, {0x05, 0x03, 0x00, 0x01, 1, 2, 3, 4, 0, 80}}), Action::RejectCommand,
         true},
        {"request version 4", cat({kNoAuthGreeting, {0x04, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0, 80}}),
         Action::RejectCommand, true},
        {"unknown address type", cat({kNoAuthGreeting, {0x05, 0x01, 0x00, 0x02, 1, 2, 3, 4, 0, 80}}), Action::Close,
         true},
        {"address type 0", cat({kNoAuthGreeting, {0x05, 0x01, 0x00, 0x00}}), Action::Close, true},
        {"only username/password offered", cat({{0x05, 0x01, 0x02}, domain_request("a.test", 1)}),
         Action::RejectMethods, false},
        {"no methods offered", cat({{0x05, 0x00}, domain_request("c", 22)}), Action::RejectMethods, false},
        {"empty domain", cat({kNoAuthGreeting, domain_request("", 7)}), Action::RejectTarget, true},
        {"NUL inside the domain", cat({kNoAuthGreeting, domain_request(std::string("evil\0.test", 10), 80)}),
         Action::RejectTarget, true},
        {"space inside the domain", cat({kNoAuthGreeting, domain_request("a b", 80)}), Action::RejectTarget, true},
        {"port zero", cat({kNoAuthGreeting, {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}), Action::RejectTarget,
         true},
    };
    for (const Case& c : cases) {
        Outcome o = drive(c.wire);
        EXPECT_EQ(o.last, c.want) << c.name;
        EXPECT_EQ(o.method_selection_sent, c.method_selection_sent) << c.name;
    }
}

// Cuts a domain request and an IPv6 request at each possible length. Any prefix must leave the
// handshake asking for more, neither connecting nor rejecting early.
TEST(Socks5Handshake, TruncatedInputNeverConnects) {
    Bytes v6(16, 0xAB);
    for (const Bytes& full : {cat({kNoAuthGreeting, domain_request("example.org", 443)}),
                              cat({kNoAuthGreeting, {0x05, 0x01, 0x00, 0x04}, v6, {0, 1}})}) {
        for (size_t n = 0; n < full.size(); ++n) {
            Outcome o = drive(Bytes(full.begin(), full.begin() + n));
            EXPECT_EQ(o.last, Action::ReadMore) << "prefix " << n;
            // The method reply is due as soon as the three greeting bytes are in, so n = 3 already
            // counts although no request byte has arrived.
            EXPECT_EQ(o.method_selection_sent, n >= kNoAuthGreeting.size()) << "prefix " << n;
        }
        EXPECT_EQ(drive(full).last, Action::Connect);
    }
}

// The four ten-byte replies differ in the second byte alone, the reply code. The rest is version
// 5, a reserved zero, address type IPv4, and an all-zero address and port.
TEST(Socks5Replies, ExactBytes) {
    EXPECT_EQ(Bytes(kSocks5MethodNoAuth.begin(), kSocks5MethodNoAuth.end()), (Bytes{0x05, 0x00}));
    auto b = [](const Socks5Reply& r) { return Bytes(r.begin(), r.end()); };
    EXPECT_EQ(b(kSocks5Succeeded), (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b(kSocks5GeneralFailure), (Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b(kSocks5NotAllowed), (Bytes{0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b(kSocks5CommandNotSupported), (Bytes{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(kSocks5NoAcceptableMethods.begin(), kSocks5NoAcceptableMethods.end()), (Bytes{0x05, 0xFF}));
}

// The "::" replaces the longest run of at least two zero groups, and the first one when runs are
// equally long. The last case is an IPv4-mapped address, whose final groups c000 and 0201 are
// written as 192.0.2.1.
TEST(FormatIpv6, Rfc5952) {
    struct Case {
        std::array<uint16_t, 8> groups;
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0x2001, 0xDB8, 0xABCD, 0xEF, 1, 2, 3, 4}, "2001:db8:abcd:ef:1:2:3:4"},  // lower case, no leading zeros
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},               // a single zero group stays
        {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},                           // longest run wins
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},                   // first of equal runs
        {{0xfe80, 0, 0, 0, 0x1ff, 0xfe23, 0x4567, 0x890a}, "fe80::1ff:fe23:4567:890a"},
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
    };
    for (const Case& c : cases) {
        uint8_t a[16];
        for (int i = 0; i < 8; ++i) {
            // The formatter takes 16 bytes in network order, so each group is split high byte
            // first: 0x2001 becomes 0x20, 0x01.
            a[2 * i] = uint8_t(c.groups[i] >> 8);
            a[2 * i + 1] = uint8_t(c.groups[i]);
        }
        EXPECT_EQ(format_ipv6(a), c.text);
    }
}

}  // namespace
}  // namespace corvane::client
