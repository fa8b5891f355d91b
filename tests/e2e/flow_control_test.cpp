// Striped tier: a program or a target that stops reading one connection holds only that
// connection; every other one keeps moving over the same carriers.

#include <gtest/gtest.h>

#include <thread>

#include "support/deaf_target.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/raw_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class FlowControl : public TunnelFixture {
protected:
    // The small fetches take milliseconds; their limit is far above that and far below the
    // relay's 8 s stall reset, which used to be what freed the carriers.
    void expect_others_move() {
        for (int i = 0; i < 5; ++i) {
            RunResult r = run_capture({"curl", "-sS", "--fail", "--max-time", "4", "-o", dir_ + "/small",
                                       "--socks5-hostname", socks_addr(), origin_->url("/bytes/20000")});
            EXPECT_EQ(r.exit_code, 0) << "small fetch " << i;
        }
        RunResult big = run_capture({"curl", "-sS", "--fail", "--max-time", "20", "-o", dir_ + "/big",
                                     "--socks5-hostname", socks_addr(), origin_->url("/bytes/8000000")});
        ASSERT_EQ(big.exit_code, 0);
        EXPECT_EQ(sha256_hex(as_bytes(read_file(dir_ + "/big"))), sha256_hex(origin_bytes(8000000)));
        std::string body = dir_ + "/upload";
        write_file(body, std::string(6000000, 'u'));
        RunResult up = run_capture({"curl", "-sS", "--fail", "--max-time", "20", "--data-binary", "@" + body,
                                    "--socks5-hostname", socks_addr(), origin_->url("/sha256")});
        EXPECT_EQ(up.exit_code, 0);
        EXPECT_EQ(up.out, sha256_hex(as_bytes(std::string(6000000, 'u'))));
    }
};

// Browsers pause video downloads this way; before, the paused streams' queues filled and every
// carrier's reader waited on them.
TEST_F(FlowControl, PausedDownloadsDoNotStallOtherConnections) {
    start_engine(4);
    ASSERT_TRUE(wait_warm(4));
    std::vector<std::unique_ptr<RawClient>> paused;
    for (int i = 0; i < 2; ++i) {
        paused.push_back(std::make_unique<RawClient>(http_port_));
        paused.back()->send("GET " + origin_->url("/bytes/50331648") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::this_thread::sleep_for(2s);  // their windows fill; nobody reads
    EXPECT_EQ(stats().open_streams, 2u);
    expect_others_move();
    // The paused ones still get their data once read.
    EXPECT_EQ(paused[0]->read_exact(1 << 20).size(), size_t(1 << 20));
    paused.clear();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stats().open_streams != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stats().open_streams, 0u);
}

// The other way round: a target that stops reading an upload.
TEST_F(FlowControl, TargetThatStopsReadingDoesNotStallOtherConnections) {
    start_engine(4);
    ASSERT_TRUE(wait_warm(4));
    DeafTarget deaf;
    StalledUpload up(http_port_, deaf);
    ASSERT_TRUE(up.connected());
    std::this_thread::sleep_for(2s);
    expect_others_move();
    // A slow target is not a stalled stream: the upload waits, it is not reset.
    EXPECT_FALSE(up.failed());
}

}  // namespace
}  // namespace corvane::testing
