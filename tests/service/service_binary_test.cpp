// The built corvane-service driven over HTTP(S) with curl and raw sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "quic/test_certs.h"
#include "service/service_process.h"
#include "support/raw_client.h"

using namespace corvane::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Parsing does not throw; a bad body gives a discarded value. Such a value contains no keys, so a
// test that expects a key to be absent should assert is_object() first or it would pass on a
// broken reply.
json body_of(const HttpReply& r) { return json::parse(r.body, nullptr, false); }

// Builds the tiny ASN and City databases (203.0.113.0/24 only) into `dir`.
void make_databases(const std::string& dir) {
    const std::string script = std::string(CORVANE_SERVICE_TEST_DIR) + "/make_test_mmdb.pl";
    // A fatal assertion leaves only this helper, and the calling test carries on to start()
    // without its databases.
    ASSERT_EQ(std::system(("perl '" + script + "' '" + dir + "'").c_str()), 0) << "needs libmaxmind-db-writer-perl";
}

// The probes come back as configured, and the detected keys are missing rather than null when no
// database is set. An unknown path gives 404 with a JSON error, while a known path with another
// method gives 405, with or without a body.
TEST(ServiceBinary, HealthAndPopsFollowTheWireContract) {
    const json probes = json::parse(R"([{"url":"https://portal.example/api/flight","provider":"Example",
        "link_type":"Satellite","origin_keys":["from"],"dest_keys":["to"]}])");
    ServiceProcess svc(json{{"version", "0.4.0"}, {"flight_probes", probes}});
    ASSERT_TRUE(svc.start());

    auto health = curl_get(svc.base() + "/v1/health");
    ASSERT_EQ(health.status, 200);
    const json h = body_of(health);
    EXPECT_EQ(h["version"], "0.4.0");
    // Compared as parsed JSON, so key order and spacing do not matter here.
    EXPECT_EQ(h["flight_probes"], probes);
    for (const char* key : {"detected_asn", "detected_org", "detected_lat", "detected_lon"}) {
        EXPECT_FALSE(h.contains(key)) << key << " without any database";
    }

    auto pops = curl_get(svc.base() + "/v1/pops");
    ASSERT_EQ(pops.status, 200);
    EXPECT_EQ(body_of(pops), json::parse(kTwoPops));

    auto missing = curl_get(svc.base() + "/v2/health");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(body_of(missing).contains("error"));
    EXPECT_EQ(curl_get(svc.base() + "/v1/pops", {"-X", "POST"}).status, 405);
    EXPECT_EQ(curl_get(svc.base() + "/v1/pops", {"-X", "DELETE", "--data", "x"}).status, 405);
}

// The order of steps matters: write the file, send SIGHUP, wait for the log line, then fetch.
// Fetching without the wait could see the old list and prove nothing.
TEST(ServiceBinary, HangupReloadsThePopsAndKeepsTheLastGoodListOnAFault) {
    ServiceProcess svc(json::object());
    ASSERT_TRUE(svc.start());
    const json three = json::parse(R"({"pops":[
        {"id":"a","label":"A","region":"Ra","host":"198.51.100.1:1"},
        {"id":"b","label":"B","region":"Rb","host":"198.51.100.2:2"},
        {"id":"c","label":"C","region":"Rc","host":"198.51.100.3:3"}]})");
    write_file(svc.path("pops.json"), three.dump());
    svc.process().signal(SIGHUP);
    ASSERT_TRUE(svc.process().wait_for_log("relay list reloaded: 3 relays", 10s));
    EXPECT_EQ(body_of(curl_get(svc.base() + "/v1/pops")), three);

    const char* faults[] = {
        R"({"pops":[{"id":"a","label":"A","region":"Ra","host":"198.51.100.1:1"},)",  // cut short
        R"({"pops":[{"id":"a","label":"A","host":"198.51.100.1:1"}]})",               // no region
        "",
    };
    // Counts the refusals expected so far. Earlier ones remain in the log, so each wait asks for
    // one more: 1 to 3 for the faults in the loop and 4 for the removed file.
    size_t refused = 0;
    for (const char* fault : faults) {
        write_file(svc.path("pops.json"), fault);
        svc.process().signal(SIGHUP);
        ASSERT_TRUE(svc.process().wait_for_log("relay list refused", 10s, ++refused)) << fault;
        // The list from the last successful reload must survive, not the one read at start.
        EXPECT_EQ(body_of(curl_get(svc.base() + "/v1/pops")), three) << fault;
    }
    // A file that has gone missing is treated like a faulty one: the relays are kept and the
    // service stays up.
    std::filesystem::remove(svc.path("pops.json"));
    svc.process().signal(SIGHUP);
    ASSERT_TRUE(svc.process().wait_for_log("relay list refused", 10s, ++refused));
    EXPECT_EQ(body_of(curl_get(svc.base() + "/v1/pops")), three);
    EXPECT_TRUE(svc.process().running());
}

TEST(ServiceBinary, NetworkFactsForForwardedClientsOfATrustedProxy) {
    ServiceProcess svc(json{{"trusted_proxies", {"127.0.0.1"}},
                        {"maxmind", {{"asn_db", "asn.mmdb"}, {"city_db", "city.mmdb"}}}});
    // The databases must exist before start(), because a database that cannot be opened is a
    // startup fault.
    make_databases(svc.path(""));
    ASSERT_TRUE(svc.start());

    const json found = body_of(curl_get(svc.base() + "/v1/health", {"-H", "X-Forwarded-For: 198.51.100.99, 203.0.113.9"}));
    EXPECT_EQ(found["detected_asn"], 64500);
    EXPECT_EQ(found["detected_org"], "Example Air Wi-Fi, Inc.");
    EXPECT_DOUBLE_EQ(found["detected_lat"].get<double>(), 48.35);
    EXPECT_DOUBLE_EQ(found["detected_lon"].get<double>(), 11.78);

    const json v6 = body_of(curl_get(svc.base() + "/v1/health", {"-H", "X-Forwarded-For: 2001:db8:1::5"}));
    // The two databases are looked up independently, so a miss in one does not suppress the facts
    // from the other.
    EXPECT_EQ(v6["detected_asn"], 64500);
    EXPECT_FALSE(v6.contains("detected_lat")) << "the City file has no IPv6 entry";

    for (std::vector<std::string> headers : std::vector<std::vector<std::string>>{
             {"-H", "X-Forwarded-For: 198.51.100.7"},     // not in the databases
             {},                                          // the proxy itself
             {"-H", "X-Forwarded-For: 203.0.113.9, junk"}}) {  // unusable entry next to the proxy
        const json none = body_of(curl_get(svc.base() + "/v1/health", headers));
        // Without this a reply that is not JSON would pass the absence checks below.
        ASSERT_TRUE(none.is_object());
        for (const char* key : {"detected_asn", "detected_org", "detected_lat", "detected_lon"}) {
            // headers[1] is the header text after "-H"; the empty row has no such element.
            EXPECT_FALSE(none.contains(key)) << key << " with " << (headers.empty() ? "no header" : headers[1]);
        }
    }
}

// The same databases and the same forwarded address as in the test above, but no
// "trusted_proxies", so loopback itself is looked up and has no entry.
TEST(ServiceBinary, ForwardedForFromAnUntrustedPeerIsIgnored) {
    ServiceProcess svc(json{{"maxmind", {{"asn_db", "asn.mmdb"}, {"city_db", "city.mmdb"}}}});
    make_databases(svc.path(""));
    ASSERT_TRUE(svc.start());
    const json h = body_of(curl_get(svc.base() + "/v1/health", {"-H", "X-Forwarded-For: 203.0.113.9"}));
    ASSERT_TRUE(h.is_object());
    EXPECT_FALSE(h.contains("detected_asn"));
    EXPECT_FALSE(h.contains("detected_lat"));
}

TEST(ServiceBinary, OversizedRequestsAreRefused) {
    ServiceProcess svc(json{{"limits", {{"max_request_bytes", 4096}, {"max_headers", 8}}}});
    ASSERT_TRUE(svc.start());

    {  // headers far past the byte budget: refused and the connection closed
        RawClient c(svc.port());
        std::string flood = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
        // Each line is at least 111 bytes, so 200 of them come to more than 22000 against a budget
        // of 4096.
        for (int i = 0; i < 200; ++i) flood += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
        c.send(flood + "\r\n");
        const std::string reply = c.read_all(10s);
        // rfind with position 0 tests whether the reply starts with this text.
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply.substr(0, 80);
    }
    {  // one endless line
        RawClient c(svc.port());
        c.send("GET /v1/health HTTP/1.1\r\nX-Long: " + std::string(64 * 1024, 'b'));
        // The head never ends, so only the absence of a normal answer is required; closing without
        // a reply is acceptable.
        EXPECT_EQ(c.read_all(10s).find("200 OK"), std::string::npos);
    }
    std::vector<std::string> many{"-H", "Connection: close"};
    // Ten short headers stay within the byte budget but exceed the eight allowed, so it is the
    // count that refuses them.
    for (int i = 0; i < 10; ++i) many.insert(many.end(), {"-H", "X-Extra-" + std::to_string(i) + ": 1"});
    EXPECT_EQ(curl_get(svc.base() + "/v1/health", many).status, 431);
    // 5000 bytes are over the 4096 limit. curl would send POST for a request with data, so GET is
    // forced to test the size and not the method.
    EXPECT_EQ(curl_get(svc.base() + "/v1/health", {"--data-binary", std::string(5000, 'x'), "-X", "GET"}).status, 413);
    EXPECT_EQ(curl_get(svc.base() + "/v1/health").status, 200) << "still serving";
}

// The blank line that ends the head is never sent, so only a deadline can finish this request.
TEST(ServiceBinary, SlowRequestsAreCutAtTheirDeadline) {
    ServiceProcess svc(json{{"limits", {{"request_timeout_ms", 300}, {"read_timeout_ms", 200}}}});
    ASSERT_TRUE(svc.start());
    RawClient c(svc.port());
    ASSERT_TRUE(c.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n"));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply = c.read_all(20s);
    // Closed by the server, not by the 20 s guard of this test.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(reply.find("200 OK"), std::string::npos);
}

// Two connections fill the service and nothing may queue, so a third has to be turned away. The 20
// s time-outs keep the first two from expiring while that is checked.
TEST(ServiceBinary, ConnectionsPastTheLimitAreClosedAtOnce) {
    ServiceProcess svc(json{{"limits", {{"max_connections", 2}, {"max_pending", 0}, {"read_timeout_ms", 20000},
                                    {"request_timeout_ms", 20000}}}});
    ASSERT_TRUE(svc.start());
    auto a = std::make_unique<RawClient>(svc.port());
    auto b = std::make_unique<RawClient>(svc.port());
    ASSERT_TRUE(a->send("GET /v1/health HTTP/1.1\r\n"));  // both workers now wait for the rest
    ASSERT_TRUE(b->send("GET /v1/health HTTP/1.1\r\n"));
    // Gives the service time to take both connections; otherwise the third might arrive while a
    // worker is still free.
    std::this_thread::sleep_for(300ms);
    RawClient third(svc.port());
    third.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(third.read_all(15s), "");
    // The bound lies below the 20 s time-outs, so the close cannot come from a deadline running
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "refused, not left waiting";

    // Completes the request begun above. "Connection: close" makes the server end the connection,
    // so read_all returns without running into its guard.
    ASSERT_TRUE(a->send("Host: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(a->read_all(10s).rfind("HTTP/1.1 200", 0), 0u) << "held connections are served";
    // Closing both clients frees the workers; while they were held, the last request would be
    // turned away like the third.
    a.reset();
    b.reset();
    EXPECT_EQ(curl_get(svc.base() + "/v1/pops").status, 200);
}

TEST(ServiceBinary, ServesTlsWithItsCertificate) {
    corvane::test::TestCertDir certs;
    auto ca = certs.make_ca("service-ca");
    auto cert = certs.make_server_cert(ca, "service.test");
    // The deadlines are set far apart so that the last check can tell them apart: 500 ms for a
    // request, 30 s for a read.
    ServiceProcess svc(json{{"version", "9.9.9"}, {"limits", {{"request_timeout_ms", 500}, {"read_timeout_ms", 30000}}}});
    ASSERT_TRUE(svc.start({"--cert", cert.cert, "--key", cert.key}));
    // Points the name at loopback inside curl, so the certificate's name is verified without DNS.
    const std::string resolve = "service.test:" + std::to_string(svc.port()) + ":127.0.0.1";
    const std::string url = "https://service.test:" + std::to_string(svc.port());

    auto health = curl_get(url + "/v1/health", {"--cacert", ca.cert, "--resolve", resolve});
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(body_of(health)["version"], "9.9.9");
    EXPECT_EQ(curl_get(url + "/v1/pops", {"--cacert", ca.cert, "--resolve", resolve}).status, 200);
    // Status 0 means no HTTP reply was received, as the handshake fails before a request is sent.
    EXPECT_EQ(curl_get(url + "/v1/pops", {"--resolve", resolve}).status, 0) << "unknown CA must fail";
    EXPECT_NE(curl_get(svc.base() + "/v1/pops").status, 200) << "no plain HTTP on the TLS port";

    RawClient silent(svc.port());  // never starts its handshake
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.read_all(20s), "");
    // Less than the 30 s read time-out, so a handshake that never begins must be bound by the
    // shorter deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "closed by the handshake deadline";
}

// Asking for help or the version is a success and exits 0; a fault in the configuration or in a
// file it names exits 2 with a message in the log.
TEST(ServiceBinary, StartupFaultsExitWithAMessage) {
    const std::string bin = bin_dir() + "/corvane-service";
    auto help = run_capture({bin, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("usage: corvane-service"), std::string::npos);
    auto version = run_capture({bin, "--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("corvane-service ", 0), 0u);

    struct Case {
        const char* name;
        json config;
        const char* pops;
        const char* message;
    } cases[] = {
        {"malformed pops", json::object(), R"({"pops":[{"id":"x"}]})", "lacks \"label\""},
        {"missing database", {{"maxmind", {{"asn_db", "nowhere.mmdb"}}}}, kTwoPops, "cannot open address database"},
        {"bad key", {{"tls", {{"cert", "c.pem"}, {"key", "k.pem"}}}}, kTwoPops, "cannot load certificate"},
        {"unknown key", {{"listen_on", "x"}}, kTwoPops, "unknown key"},
    };
    for (const auto& c : cases) {
        ServiceProcess svc(c.config, c.pops);
        EXPECT_FALSE(svc.start()) << c.name;
        // Wait for the exit before reading the log, so that the message has been written.
        EXPECT_EQ(svc.process().wait(10000ms), 2) << c.name;
        EXPECT_NE(svc.process().log().find(c.message), std::string::npos) << c.name << ": " << svc.process().log();
    }
}

// Two kinds of client could delay a stop: one with a half-sent head and one idle on a kept-alive
// connection. Neither may hold the service until its 60 s time-out.
TEST(ServiceBinary, TermStopsCleanlyWithoutWaitingForSilentClients) {
    ServiceProcess svc(json{{"limits", {{"read_timeout_ms", 60000}, {"request_timeout_ms", 60000}}}});
    ASSERT_TRUE(svc.start());
    RawClient half(svc.port());
    ASSERT_TRUE(half.send("GET /v1/health HTTP/1.1\r\n"));  // a worker now waits for the rest
    RawClient kept(svc.port());
    ASSERT_TRUE(kept.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Twelve bytes are the length of "HTTP/1.1 200". Reading just that much shows the answer has
    // begun without waiting for a close that a kept-alive connection does not bring.
    EXPECT_NE(kept.read_exact(12, 10s), "");  // answered, and kept alive
    // Leaves time for a worker to take up the half-sent request and for the other connection to
    // fall idle before the signal arrives.
    std::this_thread::sleep_for(200ms);
    svc.process().signal(SIGTERM);
    // Exit code 0 makes this an orderly stop; a process killed by the signal would not report it.
    EXPECT_EQ(svc.process().wait(15000ms), 0) << "well before the 60 s read time-out";
}

}  // namespace
