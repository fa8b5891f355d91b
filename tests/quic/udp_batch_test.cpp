// Datagram batching over real loopback sockets: a burst sent in one call arrives as the same
// datagrams, whether the receiver lets the kernel coalesce them or not.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "net/quic/udp_batch.h"
#include "quic/quic_test_fixture.h"

namespace corvane::test {
namespace {

// Sends a patterned burst in one call and checks that the same bytes come back with the same
// datagram boundaries. UdpPair binds rx to a port the kernel picks and reads it back into `to`,
// the destination for tx. One thread does everything, so the whole burst waits in the receive
// buffer of rx before the first read. Each case opens a new pair, so coalescing enabled on one
// socket does not carry over.
struct UdpPair {
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    UdpPair() {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);
        socklen_t len = sizeof to;
        ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
    }
    ~UdpPair() {
        ::close(tx);
        ::close(rx);
    }
};

// Everything that arrives until the socket stays quiet, split into datagrams.
std::vector<Bytes> receive_all(int fd) {
    std::vector<Bytes> out;
    std::vector<uint8_t> buf(quic::kMaxBatchBytes);
    pollfd p{fd, POLLIN, 0};
    // 200 ms without a datagram counts as the end of the burst.
    while (::poll(&p, 1, 200) > 0) {
        auto got = quic::receive_batch(fd, buf.data(), buf.size(), nullptr, nullptr);
        if (got.error) break;
        // One coalesced read can hold many datagrams, and the next read overwrites buf, so each is
        // copied out.
        quic::for_each_datagram(buf.data(), got, [&](const uint8_t* d, size_t n) { out.emplace_back(d, d + n); });
    }
    return out;
}

TEST(UdpBatch, BurstArrivesAsTheSameDatagrams) {
    constexpr size_t kSeg = 1280;
    struct Case {
        const char* name;
        bool receiver_coalesces;
        size_t full_datagrams;
        size_t tail;  // bytes of a last, shorter datagram (0: none)
    };
    const Case cases[] = {
        {"coalescing receiver, full burst with a short tail", true, 50, 300},
        {"plain receiver, same burst", false, 50, 300},
        {"single short datagram", true, 0, 77},
        {"exact multiple of the segment size", true, 8, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        UdpPair udp;
        if (tc.receiver_coalesces) quic::enable_udp_gro(udp.rx);
        Bytes burst = pattern(tc.full_datagrams * kSeg + tc.tail, 9);
        quic::BatchSender sender(udp.tx);
        auto out = sender.send(burst.data(), burst.size(), kSeg, reinterpret_cast<sockaddr*>(&udp.to), sizeof udp.to);
        ASSERT_EQ(out, quic::BatchSender::Outcome::Sent);
        auto got = receive_all(udp.rx);
        ASSERT_EQ(got.size(), tc.full_datagrams + (tc.tail ? 1 : 0));
        size_t off = 0;
        for (const auto& d : got) {
            // With 50 full datagrams and a tail of 300, the burst is 64,300 bytes; at offset
            // 64,000 the last one must have min(1280, 300) = 300 bytes.
            ASSERT_EQ(d.size(), std::min(kSeg, burst.size() - off));
            EXPECT_TRUE(std::equal(d.begin(), d.end(), burst.begin() + ptrdiff_t(off)));
            off += d.size();
        }
    }
}

}  // namespace
}  // namespace corvane::test
