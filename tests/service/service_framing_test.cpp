// The built corvane-service against requests smuggled behind refusals and ambiguous framing:
// a refused request closes its connection, and nothing after it is read as a request.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "service/service_process.h"
#include "support/raw_client.h"

using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Counts the status lines in everything the service sent before it closed.
size_t responses_in(const std::string& reply) {
    size_t n = 0;
    for (size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ServiceFraming, NothingAfterARefusalIsServed) {
    ServiceProcess svc(nlohmann::json::object());
    ASSERT_TRUE(svc.start());
    const std::string smuggled = "GET /v1/pops HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string len = std::to_string(smuggled.size());
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
    };
    const Case cases[] = {
        {"body behind a 413", "GET /v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: " + len + "\r\n\r\n" + smuggled, "413"},
        {"body behind a 405", "POST /v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: " + len + "\r\n\r\n" + smuggled, "405"},
        {"pipelined behind a 404", "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, "404"},
        {"duplicate lengths", "GET /v1/health HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: " + len + "\r\n\r\n" + smuggled, "400"},
        {"header without colon", "GET /v1/health HTTP/1.1\r\nHost x\r\n\r\n" + smuggled, "400"},
        {"folded header", "GET /v1/health HTTP/1.1\r\nHost: x\r\n y\r\n\r\n" + smuggled, "400"},
        {"NUL byte", std::string("GET /v1/health HTTP/1.1\r\nHost: \0\r\n\r\n", 35) + smuggled, "400"},
        {"chunked body", "GET /v1/health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, "400"},
    };
    for (const auto& c : cases) {
        RawClient client(svc.port());
        ASSERT_TRUE(client.send(c.bytes)) << c.name;
        const auto t0 = std::chrono::steady_clock::now();
        const std::string reply = client.read_all(15s);
        // Closed at once: not held for the keep-alive time after a refusal.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name;
        EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.name << ": " << reply.substr(0, 40);
        EXPECT_EQ(responses_in(reply), 1u) << c.name << ": the smuggled request was answered";
    }
    // Pipelined good requests are still served one after the other.
    RawClient client(svc.port());
    ASSERT_TRUE(client.send(smuggled + "GET /v1/pops HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(responses_in(client.read_all(15s)), 2u);
}

TEST(ServiceFraming, ListenQueueHoldsABurstOfClients) {
    ServiceProcess svc(nlohmann::json::object());
    ASSERT_TRUE(svc.start());
    // For a listening socket, ss shows the backlog in the Send-Q column.
    auto r = run_capture({"ss", "-ltnH", "sport = :" + std::to_string(svc.port())}, std::chrono::seconds(10));
    std::istringstream fields(r.out);
    std::string state;
    long recv_q = -1, send_q = -1;
    fields >> state >> recv_q >> send_q;
    EXPECT_GE(send_q, 1024) << r.out;
}
