/*
 * Checks the validation of server lists and of listen addresses. Server entries may be host names,
 * while listen addresses must be IP literals, and in both an IPv6 address needs brackets.
 */
#include "server_address.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerAddress, AcceptedLists) {
    // Spaces around an entry and empty entries between commas are tolerated, and an IPv6 address
    // may carry a zone such as %eth0.
    for (const char* text : {"127.0.0.1:8443", "relay.corvane.net:443", "[::1]:8443", "[fe80::1%eth0]:1",
                             " a.test:1 , b.test:65535 ,,", "my_host-1.example:80"})
        EXPECT_TRUE(check_server_list(text).ok()) << text;
}

TEST(ServerAddress, RefusedEntriesAreNamedWithTheReason) {
    struct Case {
        const char* text;
        const char* says;
    };
    // A list of nothing but commas and spaces counts as empty. In the last case the first entry is
    // valid, so the message has to name the second.
    for (const Case& c : {Case{"", "names no address"}, Case{" ,, ", "names no address"},
                          Case{"relay", "'relay': expected HOST:PORT"}, Case{":8443", "empty host"},
                          Case{"h:", "port must be a number"}, Case{"h:0", "port must be a number"},
                          Case{"h:65536", "port must be a number"}, Case{"h:+1", "port must be a number"},
                          Case{"h:1x", "port must be a number"}, Case{"::1:80", "IPv6 addresses go in brackets"},
                          Case{"[::1]80", "expected [IPV6]:PORT"}, Case{"[]:80", "empty host"},
                          Case{"[zz::1]:80", "not an IPv6 address"}, Case{"a b:80", "'a b:80'"},
                          Case{"ok.test:1,http://x:1", "'http://x:1'"}}) {
        auto r = check_server_list(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.text << ": " << r.error().message;
    }
}

TEST(ServerAddress, ListenAddressesAreIpLiterals) {
    EXPECT_TRUE(check_listen_address("127.0.0.1:5353", "--dns-listen").ok());
    EXPECT_TRUE(check_listen_address("[::1]:5353", "--dns-listen").ok());
    // In turn: a host name, two addresses without a port around one with port 0, an IPv4 address
    // of three parts, and an IPv6 address with two "::".
    for (const char* text : {"localhost:5353", "127.0.0.1", "127.0.0.1:0", "[::1]", "1.2.3:53", "[1::2::3]:53"}) {
        auto r = check_listen_address(text, "--dns-listen");
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_NE(r.error().message.find(std::string("malformed --dns-listen address '") + text + "'"), std::string::npos)
            << r.error().message;
    }
}

}  // namespace
