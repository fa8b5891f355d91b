// The configuration file, the listen address, the flight probes handed to the app, and the
// health body built from them.
#include <gtest/gtest.h>

#include "service/config.h"
#include "service/health_body.h"
#include "service/options.h"

using namespace corvane::service;

namespace {

// Values differ from the defaults where it matters, so a key that is parsed but not stored shows
// up here.
TEST(ServiceConfig, FullFileIsRead) {
    auto c = parse_service_config(R"({
        "version": "0.4.1",
        "listen": "[::]:8443",
        "pops_file": "pops.json",
        "tls": {"cert": "c.pem", "key": "k.pem"},
        "trusted_proxies": ["127.0.0.1", "10.0.0.0/8"],
        "maxmind": {"asn_db": "asn.mmdb", "city_db": "city.mmdb"},
        "flight_probes": [{"url": "https://portal.example/api", "provider": "X", "link_type": "Satellite",
                           "origin_keys": ["o"], "dest_keys": ["d"], "lat_keys": ["la"], "lon_keys": ["lo"]}],
        "limits": {"max_connections": 8, "max_headers": 10, "request_timeout_ms": 2000}
    })");
    // Stops the test on a refused file and prints the parser's message; the lines below
    // dereference the result.
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->version, "0.4.1");
    EXPECT_EQ(c->listen.host, "::");
    EXPECT_EQ(c->listen.port, 8443);
    EXPECT_EQ(c->cert_file, "c.pem");
    EXPECT_TRUE(c->trusted_proxies.contains(*parse_ip("10.9.9.9")));
    EXPECT_FALSE(c->trusted_proxies.contains(*parse_ip("11.0.0.1")));
    EXPECT_EQ(c->city_db, "city.mmdb");
    EXPECT_EQ(c->flight_probes.size(), 1u);
    EXPECT_EQ(c->limits.max_connections, 8u);
    EXPECT_EQ(c->limits.max_headers, 10u);
    EXPECT_EQ(c->limits.request_timeout_ms, 2000);
    // The file's "limits" object leaves this key out, so a partly filled object must override only
    // the keys it names.
    EXPECT_EQ(c->limits.max_request_bytes, ServiceLimits{}.max_request_bytes);
}

// "pops_file" is the one key a file cannot do without. Without "listen" the service binds to
// loopback, and no proxy is trusted until one is listed.
TEST(ServiceConfig, MinimalFileTakesDefaults) {
    auto c = parse_service_config(R"({"pops_file": "p.json"})");
    ASSERT_TRUE(c) << c.error().message;
    // A missing version stays absent instead of becoming empty text, which lets health_body leave
    // the key out.
    EXPECT_FALSE(c->version);
    // The default is a list and not null, because the health body carries "flight_probes" as a
    // list even when there are none.
    EXPECT_TRUE(c->flight_probes.is_array());
    EXPECT_TRUE(c->cert_file.empty());
    EXPECT_TRUE(c->trusted_proxies.empty());
    EXPECT_EQ(c->listen.host, "127.0.0.1");
}

// Each fault must name the offending key or value so an operator can find it. Misspelt keys are
// errors at the top level and inside "maxmind" and "limits", and numbers are range checked: 0
// connections and 100000000 request bytes are both refused.
TEST(ServiceConfig, FaultsAreNamed) {
    struct Case {
        const char* text;
        // Only a fragment of the message, so wording around it may change without touching the
        // table.
        const char* why;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "top level"},
        {R"({})", "\"pops_file\" is required"},
        {R"({"pops_file": 3})", "\"pops_file\" must be text"},
        {R"({"pops_file": "p", "verison": "1"})", "unknown key \"verison\""},
        {R"({"pops_file": "p", "version": 1})", "\"version\""},
        {R"({"pops_file": "p", "listen": "localhost:80"})", "literal"},
        {R"({"pops_file": "p", "tls": {"cert": "c"}})", "both"},
        {R"({"pops_file": "p", "trusted_proxies": ["10.0.0.0/40"]})", "10.0.0.0/40"},
        {R"({"pops_file": "p", "trusted_proxies": "10.0.0.1"})", "list"},
        {R"({"pops_file": "p", "maxmind": {"asn": "x"}})", "maxmind.asn"},
        {R"({"pops_file": "p", "limits": {"max_connections": 0}})", "limits.max_connections"},
        {R"({"pops_file": "p", "limits": {"max_headers": "10"}})", "limits.max_headers"},
        {R"({"pops_file": "p", "limits": {"max_request_bytes": 100000000}})", "limits.max_request_bytes"},
        {R"({"pops_file": "p", "limits": {"timeout": 1}})", "limits.timeout"},
        {R"({"pops_file": "p", "flight_probes": {}})", "\"flight_probes\" must be a list"},
    };
    for (const auto& c : cases) {
        auto r = parse_service_config(c.text);
        // Fatal because error() is read next, which makes sense only for a refused file.
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.text << " -> " << r.error().message;
    }
}

// "url", "origin_keys" and "dest_keys" are required, though the key lists may be empty. Optional
// keys may be left out but not given a wrong type: "lat_keys":null is refused while a missing
// "lat_keys" passes. The scheme must be http or https, and an unknown key refuses the probe.
TEST(ServiceConfig, FlightProbesMustBeWhatTheAppReads) {
    // The app refuses a whole health answer over one bad probe, so the service refuses it first.
    struct Case {
        const char* probe;
        bool ok;
    } cases[] = {
        {R"({"url":"http://p/x","origin_keys":[],"dest_keys":[]})", true},
        {R"({"url":"https://p/x","origin_keys":["a"],"dest_keys":["b"],"provider":"P","link_type":"L"})", true},
        {R"({"url":"https://p/x","origin_keys":["a"],"dest_keys":["b"],"lat_keys":["y"]})", true},
        {R"({"origin_keys":["a"],"dest_keys":["b"]})", false},
        {R"({"url":"ftp://p/x","origin_keys":["a"],"dest_keys":["b"]})", false},
        {R"({"url":"https://p/x","dest_keys":["b"]})", false},
        {R"({"url":"https://p/x","origin_keys":"a","dest_keys":["b"]})", false},
        {R"({"url":"https://p/x","origin_keys":[1],"dest_keys":["b"]})", false},
        {R"({"url":"https://p/x","origin_keys":["a"],"dest_keys":["b"],"lat_keys":null})", false},
        {R"({"url":"https://p/x","origin_keys":["a"],"dest_keys":["b"],"provider":5})", false},
        {R"({"url":"https://p/x","origin_keys":["a"],"dest_keys":["b"],"extra":1})", false},
        {R"("https://p/x")", false},
    };
    for (const auto& c : cases) {
        // parse() throws on malformed text, so each probe here must be valid JSON; only its
        // content is under test.
        EXPECT_EQ(check_flight_probe(nlohmann::ordered_json::parse(c.probe)).ok(), c.ok) << c.probe;
    }
}

// IPv6 needs brackets, since in ::1:80 the port cannot be told from the address, and brackets
// around IPv4 are refused. The host comes back without them. Ports run from 0 to 65535, so 65536
// is the first one too large; names are refused, so no lookup is needed.
TEST(ListenAddress, LiteralAddressesOnly) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        // Not read for refused rows, where 0 is only a filler.
        int port;
    } cases[] = {
        {"0.0.0.0:443", "0.0.0.0", 443}, {"[::]:8443", "::", 8443},   {"127.0.0.1:0", "127.0.0.1", 0},
        {"::1:80", nullptr, 0},          {"[127.0.0.1]:80", nullptr, 0}, {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0}, {"127.0.0.1:", nullptr, 0},  {"example.com:80", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto l = parse_listen(c.text);
        if (!c.host) {
            EXPECT_FALSE(l) << c.text;
            continue;
        }
        ASSERT_TRUE(l) << c.text;
        EXPECT_EQ(l->host, c.host);
        EXPECT_EQ(l->port, c.port);
    }
}

// Values may follow as the next argument or after an equals sign; the first call mixes both forms.
TEST(CommandLine, FlagsAndTheirFaults) {
    auto ok = parse_command_line({"--config", "s.json", "--cert=c.pem", "--key", "k.pem", "--listen", "0.0.0.0:1"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->config_file, "s.json");
    EXPECT_EQ(ok->cert_file, "c.pem");
    EXPECT_EQ(ok->key_file, "k.pem");
    // Neither --help nor --version needs --config, although an ordinary run is refused without it.
    EXPECT_TRUE(parse_command_line({"--help"})->help);
    EXPECT_TRUE(parse_command_line({"--version"})->version);
    // In order: no arguments, a flag with its value missing, an empty value, a certificate without
    // its key, and an unknown flag.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {}, {"--config"}, {"--config="}, {"--config", "s", "--cert", "c"}, {"--config", "s", "--bogus"}}) {
        // back() on an empty vector is undefined, so the row without arguments needs its own
        // label.
        EXPECT_FALSE(parse_command_line(bad)) << (bad.empty() ? "(none)" : bad.back());
    }
}

// Bodies are compared as text, so key order counts too: version first, the detected facts next,
// flight_probes last. Latitude and longitude travel as a pair; the third row has only a latitude
// and loses it. A byte that is not UTF-8 becomes U+FFFD, the bytes EF BF BD, so a bad name in a
// database cannot break the JSON.
TEST(HealthBody, AbsentFactsAreLeftOut) {
    // ordered_json keeps keys in the order written; plain json would sort them and the text
    // comparison at the end would fail.
    const auto probes = nlohmann::ordered_json::parse(R"([{"url":"http://p/x","origin_keys":["o"],"dest_keys":["d"]}])");
    struct Case {
        std::optional<std::string> version;
        // Filled by position as number, organisation, latitude, longitude; a change to the member
        // order shifts these rows.
        NetworkFacts facts;
        const char* expected;
    } cases[] = {
        {std::nullopt, {}, R"({"flight_probes":[]})"},
        {"0.4.0", {64500, "Example Air", 48.35, 11.78},
         R"({"version":"0.4.0","detected_asn":64500,"detected_org":"Example Air","detected_lat":48.35,"detected_lon":11.78,"flight_probes":[]})"},
        {std::nullopt, {64500, std::nullopt, 48.35, std::nullopt}, R"({"detected_asn":64500,"flight_probes":[]})"},
        {std::nullopt, {std::nullopt, "Bad \xff UTF-8", std::nullopt, std::nullopt},
         "{\"detected_org\":\"Bad \xEF\xBF\xBD UTF-8\",\"flight_probes\":[]}"},
    };
    for (const auto& c : cases) {
        // An empty probe list is passed for each row, which is why the expected texts end in
        // "flight_probes":[].
        EXPECT_EQ(health_body(c.version, c.facts, nlohmann::ordered_json::array()), c.expected);
    }
    // The configured probes must reach the body unchanged, with no facts and no version around
    // them.
    EXPECT_EQ(health_body(std::nullopt, {}, probes),
              R"({"flight_probes":[{"url":"http://p/x","origin_keys":["o"],"dest_keys":["d"]}]})");
}

}  // namespace
