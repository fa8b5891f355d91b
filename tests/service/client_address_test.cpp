// Client address choice behind trusted proxies, and the address parsing under it.
#include <gtest/gtest.h>

#include "service/client_address.h"

using namespace corvane::service;

namespace {

// A literal that does not parse marks the test failed but does not stop it: a default IpAddress
// stands in, so the rest of the table still runs.
IpAddress ip(const char* text) {
    auto a = parse_ip(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddress{});
}

// Unlike ip(), this takes value() with no check of its own, so pass only networks that
// parse_network accepts.
NetworkSet nets(std::initializer_list<const char*> list) {
    std::vector<IpNetwork> out;
    for (const char* n : list) out.push_back(parse_network(n).value());
    return NetworkSet(out);
}

// Printing gives one spelling per address: an IPv4-mapped IPv6 address comes out as plain IPv4,
// and hex is lower case with zeros compressed. Ports, brackets, zone names and leading blanks are
// refused, not trimmed.
TEST(IpAddress, ParsesAndPrintsCanonically) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {"203.0.113.9", "203.0.113.9"},
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"::1", "::1"},
        {"", nullptr},
        {"203.0.113", nullptr},
        {"203.0.113.9:80", nullptr},
        {"[2001:db8::1]", nullptr},
        {"fe80::1%eth0", nullptr},
        {" 203.0.113.9", nullptr},
        {"unknown", nullptr},
    };
    for (const auto& c : cases) {
        auto a = parse_ip(c.in);
        if (!c.out) {
            EXPECT_FALSE(a) << c.in;
            continue;
        }
        // Fatal on purpose, since the next line dereferences the result.
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->to_string(), c.out);
    }
}

TEST(IpNetwork, ContainsByPrefix) {
    struct Case {
        const char* net;
        const char* addr;
        bool inside;
    } cases[] = {
        {"10.0.0.0/8", "10.200.1.1", true},   {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.7", "192.168.1.7", true}, {"192.168.1.7", "192.168.1.8", false},
        {"10.1.2.3/0", "8.8.8.8", true},      {"10.1.2.3/0", "2001:db8::1", false},  // /0 of IPv4 only
        {"2001:db8::/32", "2001:db8:ffff::1", true}, {"2001:db8::/32", "2001:db9::1", false},
        {"172.16.0.0/12", "172.31.255.255", true},   {"172.16.0.0/12", "172.32.0.0", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
    };
    for (const auto& c : cases) {
        // The result is dereferenced unchecked, so each net in the table must parse; refused ones
        // belong in the list below.
        EXPECT_EQ(parse_network(c.net)->contains(ip(c.addr)), c.inside) << c.net << " " << c.addr;
    }
    for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/-1", "nope/8"}) {
        EXPECT_FALSE(parse_network(bad)) << bad;
    }
}

TEST(ClientAddress, ForwardedForCountsOnlyFromTrustedPeers) {
    const NetworkSet trusted = nets({"127.0.0.1", "10.0.0.0/8"});
    struct Case {
        const char* name;
        const char* peer;
        // One element per header line; a line may itself hold a comma-separated list.
        std::vector<std::string> xff;
        const char* expected;
    } cases[] = {
        {"untrusted peer, header ignored", "198.51.100.7", {"203.0.113.9"}, "198.51.100.7"},
        {"trusted peer, no header", "127.0.0.1", {}, "127.0.0.1"},
        {"trusted peer, one hop", "127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
        {"spoofed left entries are skipped", "127.0.0.1", {"1.2.3.4, 203.0.113.9"}, "203.0.113.9"},
        {"trusted hops are walked past", "127.0.0.1", {"203.0.113.9, 10.0.0.5 ,10.1.1.1"}, "203.0.113.9"},
        {"several header lines in order", "10.0.0.2", {"1.2.3.4", "203.0.113.9", "10.0.0.3"}, "203.0.113.9"},
        {"garbage stops at last checked hop", "127.0.0.1", {"203.0.113.9, evil, 10.0.0.5"}, "10.0.0.5"},
        {"garbage right at the proxy", "127.0.0.1", {"not-an-ip"}, "127.0.0.1"},
        {"empty entry", "127.0.0.1", {"203.0.113.9,"}, "127.0.0.1"},
        {"all hops trusted", "127.0.0.1", {"10.0.0.9, 10.0.0.5"}, "10.0.0.9"},
        {"IPv6 client", "127.0.0.1", {"2001:db8::7"}, "2001:db8::7"},
        {"mapped peer is the same proxy", "::ffff:127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_client_address(ip(c.peer), c.xff, trusted).to_string(), c.expected) << c.name;
    }
    // With an empty set even loopback is an ordinary peer, so its header has no effect.
    EXPECT_EQ(choose_client_address(ip("127.0.0.1"), {"203.0.113.9"}, NetworkSet{}).to_string(), "127.0.0.1")
        << "no trusted proxies configured";
}

}  // namespace
