// Fake-address DNS: the table, the query handler on byte fixtures, and the UDP server
// answering a real resolver client.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <future>
#include <set>
#include <thread>

#include "client/fakeip/dns_query.h"
#include "client/fakeip/fakeip_dns.h"
#include "client/fakeip/fakeip_table.h"
#include "client/base/log.h"
#include "support/process.h"

namespace corvane::client {
namespace {

// Header (id 0xabcd, RD, one question) + name + type + class.
Bytes query(const std::vector<std::string>& labels, uint16_t type, uint16_t qdcount = 1) {
    // Multi-byte fields are big-endian, as DNS requires. qdcount is only the number claimed in the
    // header: one question is written whatever it says, which lets tests build messages whose
    // count and content differ.
    Bytes q = {0xab, 0xcd, 0x01, 0x00};
    put_u16(q, qdcount);
    put_u16(q, 0);
    put_u16(q, 0);
    put_u16(q, 0);
    for (const auto& l : labels) {
        // The length byte is not checked against the DNS limit of 63, so a 64-byte label can be
        // built as bad input.
        q.push_back(uint8_t(l.size()));
        q.insert(q.end(), l.begin(), l.end());
    }
    q.push_back(0);
    put_u16(q, type);
    put_u16(q, 1);
    return q;
}

std::string addr_text(const Ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

TEST(FakeIpTable, HandsOutAddressesInOrderAndNormalisesNames) {
    FakeIpTable t;
    EXPECT_EQ(addr_text(t.allocate("Example.COM..")), "198.18.0.10");
    EXPECT_EQ(addr_text(t.allocate("example.com")), "198.18.0.10");
    EXPECT_EQ(addr_text(t.allocate("second.test")), "198.18.0.11");
    EXPECT_EQ(t.resolve_maybe_fake("198.18.0.10"), "example.com");
    // These come back as they are: .9 lies below the first address, .12 has not been handed out
    // yet, and the others are outside the range or not IPv4 addresses at all.
    for (const char* unchanged : {"198.18.0.9", "198.18.0.12", "10.0.0.1", "example.com", "198.18.0.256", "198.18.0",
                                  "198.18.0.10.1", "::1"})
        EXPECT_EQ(t.resolve_maybe_fake(unchanged), unchanged);
}

TEST(FakeIpTable, WrapsBackToTheFirstAddressAndEvictsItsOldName) {
    FakeIpTable t;
    for (int i = 0; i < 65491; ++i) t.allocate("n" + std::to_string(i) + ".test");
    EXPECT_EQ(t.resolve_maybe_fake("198.18.255.220"), "n65490.test");
    EXPECT_EQ(addr_text(t.allocate("wrap-a.test")), "198.18.0.10");
    EXPECT_EQ(addr_text(t.allocate("wrap-b.test")), "198.18.0.11");
    EXPECT_EQ(t.resolve_maybe_fake("198.18.0.10"), "wrap-a.test");
    // n0 lost its address, so it gets a new one.
    EXPECT_EQ(addr_text(t.allocate("n0.test")), "198.18.0.12");
}

TEST(FakeIpTable, ConcurrentCallersAtTheWrapGetDistinctAddresses) {
    FakeIpTable t;
    // Leaves 65491 - 65480 = 11 addresses before the end, so the 40 allocations below cross the
    // wrap while the threads are competing.
    for (int i = 0; i < 65480; ++i) t.allocate("pre" + std::to_string(i));
    std::vector<std::thread> threads;
    std::vector<std::vector<Ipv4>> got(4);
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            // Each thread appends only to its own got[k], and the outer vector is sized
            // beforehand, so the results need no lock; the table is the only thing contended.
            for (int i = 0; i < 10; ++i) got[k].push_back(t.allocate("t" + std::to_string(k) + "-" + std::to_string(i)));
        });
    for (auto& th : threads) th.join();
    std::set<Ipv4> all;
    for (auto& v : got) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 40u);
}

TEST(DnsQuery, AnswersByTypeAndBlocker) {
    FakeIpTable table;
    FlightBlocker blocker(true);

    auto a = handle_dns_query(query({"Www", "Example", "com"}, 1), table, blocker);
    ASSERT_TRUE(a);
    Bytes q = query({"Www", "Example", "com"}, 1);
    // Flags 0x8180 mean a response with recursion desired and available and no error. The counts
    // that follow are one question and one answer. The question is then echoed byte for byte, so
    // "Www" keeps its capital although the table stores the name in lower case.
    Bytes expect = {0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    expect.insert(expect.end(), q.begin() + 12, q.end());
    // 0xc00c is a compression pointer to offset 12, where the question's name starts. After it
    // come type A, class IN, a TTL of 5 seconds, the length 4 and the address.
    Bytes answer = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 198, 18, 0, 10};
    expect.insert(expect.end(), answer.begin(), answer.end());
    EXPECT_EQ(*a, expect);
    EXPECT_EQ(table.resolve_maybe_fake("198.18.0.10"), "www.example.com");

    auto aaaa = handle_dns_query(query({"www", "example", "com"}, 28), table, blocker);
    ASSERT_TRUE(aaaa);
    EXPECT_EQ((*aaaa)[3], 0x80);
    EXPECT_EQ(get_u16(aaaa->data() + 6), 0) << "no answer record";
    // A reply as long as the query is header and question alone: AAAA gets success without a
    // record, not a name error.
    EXPECT_EQ(aaaa->size(), q.size());

    for (uint16_t type : {1, 28, 16}) {
        auto blocked = handle_dns_query(query({"ads", "doubleclick", "net"}, type), table, blocker);
        ASSERT_TRUE(blocked);
        // 0x8183 differs from 0x8180 in the response code 3, NXDOMAIN. A blocked name gets it for
        // A, AAAA and TXT alike.
        EXPECT_EQ(get_u16(blocked->data() + 2), 0x8183) << type;
        EXPECT_EQ(get_u16(blocked->data() + 6), 0);
    }
    EXPECT_EQ(blocker.blocked_count(), 3u);
}

TEST(DnsQuery, TwoQuestionsAnswerTheFirstOnly) {
    FakeIpTable table;
    FlightBlocker blocker(false);
    Bytes q = query({"first", "test"}, 1, 2);
    // query() wrote only the first question while claiming two, so the second is appended by hand:
    // the label "second", the root, type A, class IN.
    Bytes second = {6, 's', 'e', 'c', 'o', 'n', 'd', 0, 0, 1, 0, 1};
    q.insert(q.end(), second.begin(), second.end());
    auto r = handle_dns_query(q, table, blocker);
    ASSERT_TRUE(r);
    EXPECT_EQ(get_u16(r->data() + 4), 1);
    EXPECT_EQ(get_u16(r->data() + 6), 1);
    // The name takes 1 + 5 + 1 + 4 + 1 = 12 bytes, and the answer 2 for the pointer, 10 for its
    // fixed fields and 4 for the address.
    EXPECT_EQ(r->size(), 12 + 16 + 16u) << "header, the first question only (name 12 + type/class 4), one answer";
    EXPECT_EQ(table.resolve_maybe_fake("198.18.0.10"), "first.test");
}

TEST(DnsQuery, MalformedQueriesGetNoAnswer) {
    FakeIpTable table;
    FlightBlocker blocker(false);
    Bytes ok = query({"a", "test"}, 1);
    Bytes no_question = ok;
    // Byte 5 is the low half of the question count, so the header now claims none although a
    // question follows.
    no_question[5] = 0;
    // The name is a pointer to offset 12, which is where the pointer itself stands; following it
    // would never end.
    Bytes pointer = {0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};
    Bytes long_label = query({std::string(64, 'x')}, 1);
    // The label claims 5 bytes but only 2 are left, so trusting the length would read past the
    // buffer.
    Bytes past_end = {0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a', 'b'};
    Bytes no_type = Bytes(ok.begin(), ok.end() - 1);
    Bytes bad_utf8 = query({std::string("\xff\xfe")}, 1);
    Bytes header_only = Bytes(ok.begin(), ok.begin() + 12);
    for (const Bytes& q : {no_question, pointer, long_label, past_end, no_type, bad_utf8, header_only})
        EXPECT_FALSE(handle_dns_query(q, table, blocker));
    // The unbroken query is answered, which ties the refusals above to the damage done to each
    // message.
    EXPECT_TRUE(handle_dns_query(ok, table, blocker));
}

TEST(FakeIpDns, AnswersARealResolverClient) {
    if (testing::run_capture({"sh", "-c", "command -v dig"}).exit_code != 0) GTEST_SKIP() << "dig not installed";
    auto table = std::make_shared<FakeIpTable>();
    auto blocker = std::make_shared<FlightBlocker>(true);
    uint16_t port = 0;
    {
        // A free UDP port: bind to 0 and read it back.
        asio::io_context probe;
        // The socket closes at the end of this block, which frees the port for the server to bind.
        asio::ip::udp::socket s(probe, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = s.local_endpoint().port();
    }
    asio::io_context io;
    std::string addr = "127.0.0.1:" + std::to_string(port);
    auto stop = std::make_shared<ShutdownSignal>();
    // Filled by the completion handler on the runner thread and read by the test thread, so the
    // future carries the result across safely.
    std::promise<Result<Unit>> ended;
    asio::co_spawn(io, run_fakeip_dns(addr, table, blocker, stop),
                   [&](std::exception_ptr, Result<Unit> r) { ended.set_value(std::move(r)); });
    std::thread runner([&] { io.run(); });
    // Served once the port is taken.
    ASSERT_TRUE(testing::wait_until([&] {
        // A failed bind means the server now holds the port. When the bind succeeds, the probe
        // socket closes on return and does not keep the port from the server.
        asio::io_context probe;
        asio::ip::udp::socket s(probe, asio::ip::udp::v4());
        asio::error_code ec;
        s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        return bool(ec);
    }));
    auto dig = [&](const std::string& name, const std::string& type) {
        return testing::run_capture({"dig", "+short", "+tries=1", "+time=2", "-p", std::to_string(port), "@127.0.0.1",
                                     name, type})
            .out;
    };
    EXPECT_EQ(dig("Mixed.Example.org.", "A"), "198.18.0.10\n");
    EXPECT_EQ(dig("mixed.example.org", "A"), "198.18.0.10\n");
    EXPECT_EQ(dig("mixed.example.org", "AAAA"), "");
    // Without +short, dig prints the response status, which is needed to tell NXDOMAIN from an
    // empty answer.
    testing::RunResult blocked = testing::run_capture(
        {"dig", "+tries=1", "+time=2", "-p", std::to_string(port), "@127.0.0.1", "sentry.io", "A"});
    EXPECT_NE(blocked.out.find("status: NXDOMAIN"), std::string::npos) << blocked.out;
    EXPECT_EQ(table->resolve_maybe_fake("198.18.0.10"), "mixed.example.org");
    // The stop ends the listener with success, and with it the loop's work.
    stop->close();
    // get() waits for the coroutine to end; io.run() then has no work left and returns, so the
    // join can finish.
    Result<Unit> result = ended.get_future().get();
    EXPECT_TRUE(result) << result.error().message;
    runner.join();
}

}  // namespace
}  // namespace corvane::client
