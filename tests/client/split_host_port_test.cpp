/*
 * Pins two ways of reading "host:port" text. split_host_port is lenient: whatever the text, a host
 * and a port come back, with the given default where no usable port is found. parse_proxy_target
 * is strict and returns nothing for malformed text, so "[::1]x" is a host for the first and an
 * error for the second.
 */
#include <gtest/gtest.h>

#include <optional>

#include <string>

#include "client/base/split_host_port.h"

namespace corvane::client {
namespace {

// The text splits at its last colon if a number from 0 to 65535 follows, with at most one plus
// sign and any leading zeros. Otherwise the whole text is the host. With brackets the host ends at
// the first "]", and a bad rest costs just the port: "[::1]:65536" gives "::1" and the default
// 443.
TEST(SplitHostPort, Table) {
    struct Case {
        std::string text;
        uint16_t def;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"example.com:8080", 80, "example.com", 8080},
        {"example.com", 443, "example.com", 443},
        {"example.com:", 443, "example.com:", 443},
        {"example.com:0", 443, "example.com", 0},
        {"example.com:65535", 1, "example.com", 65535},
        {"example.com:65536", 443, "example.com:65536", 443},
        {"example.com:99999999999", 443, "example.com:99999999999", 443},
        {"example.com:+", 443, "example.com:+", 443},
        {"example.com:+80", 443, "example.com", 80},
        {"example.com:++80", 443, "example.com:++80", 443},
        {"example.com:-1", 443, "example.com:-1", 443},
        {"example.com: 80", 443, "example.com: 80", 443},
        {"example.com:8o", 443, "example.com:8o", 443},
        {"example.com:00080", 443, "example.com", 80},
        {"1.2.3.4:5", 9, "1.2.3.4", 5},
        {":80", 1, "", 80},
        {"", 7, "", 7},
        {"a:b:c", 7, "a:b:c", 7},
        {"a:b:12", 7, "a:b", 12},
        // Unbracketed IPv6 splits at its last colon.
        {"::1", 443, ":", 1},
        {"2001:db8::1", 443, "2001:db8:", 1},
        {"fe80::", 443, "fe80::", 443},
        // Bracketed IPv6.
        {"[::1]:8443", 443, "::1", 8443},
        {"[::1]", 443, "::1", 443},
        {"[::1]:", 443, "::1", 443},
        {"[::1]:65536", 443, "::1", 443},
        {"[::1]:+1", 443, "::1", 1},
        {"[::1]x:80", 443, "::1", 443},
        {"[::1]]:80", 443, "::1", 443},
        {"[]:80", 443, "", 80},
        {"[2001:db8::7]:1", 0, "2001:db8::7", 1},
        // "[" without a closing bracket is an ordinary text.
        {"[::1", 443, "[:", 1},
        {"[host:99", 443, "[host", 99},
        {"host]:99", 443, "host]", 99},
    };
    for (const Case& c : cases) {
        HostPort hp = split_host_port(c.text, c.def);
        // The brackets in the message make an empty text or a stray space visible.
        EXPECT_EQ(hp.host, c.host) << "[" << c.text << "]";
        EXPECT_EQ(hp.port, c.port) << "[" << c.text << "]";
    }
}

// Proxy targets are parsed strictly: a malformed port or host is an error, never part of a host.
TEST(ParseProxyTarget, AcceptsOnlyWellFormedTargets) {
    // An empty `want` means the text must be refused. The explicit length 6 keeps the NUL in the
    // middle of "a\0b:80", and 256 characters is one more than a SOCKS5 domain length byte can
    // express.
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, uint16_t>> want;
    } cases[] = {
        {"example.com:8443", std::pair{"example.com", 8443}},
        {"example.com", std::pair{"example.com", 443}},
        {"[2001:db8::1]:1", std::pair{"2001:db8::1", 1}},
        {"[::1]", std::pair{"::1", 443}},
        {"a.test:65535", std::pair{"a.test", 65535}},
        {"a.test:0", std::nullopt},
        {"a.test:65536", std::nullopt},
        {"a.test:abc", std::nullopt},
        {"a.test:", std::nullopt},
        {"a.test:+1", std::nullopt},
        {":80", std::nullopt},
        {"", std::nullopt},
        {"::1", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[]:80", std::nullopt},
        {std::string("a\0b:80", 6), std::nullopt},
        {"a b:80", std::nullopt},
        {std::string(256, 'h'), std::nullopt},
    };
    for (const Case& c : cases) {
        // The default 443 stands in when no port part is present at all. A colon with nothing
        // after it, as in "a.test:", is refused instead of defaulted.
        auto got = parse_proxy_target(c.text, 443);
        // ASSERT rather than EXPECT, because the lines below dereference both optionals.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << "[" << c.text << "]";
        if (!got) continue;
        EXPECT_EQ(got->host, c.want->first) << c.text;
        EXPECT_EQ(got->port, c.want->second) << c.text;
    }
}

}  // namespace
}  // namespace corvane::client
