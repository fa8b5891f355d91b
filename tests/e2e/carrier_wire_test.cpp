// What an eavesdropper on the cabin network sees of the striped tier: every byte the engine's
// carriers send is recorded by a forwarder in front of the relay and searched.
#include <gtest/gtest.h>

#include "core/crypto/key_schedule.h"
#include "support/engine_fixture.h"
#include "support/tcp_tap.h"

namespace corvane::testing {
namespace {

TEST_F(TunnelFixture, NoCarrierByteRevealsTheTokenOrItsSecret) {
    TcpTap tap(relay_->port());
    start_engine(4, false, kToken, tap.address());
    ASSERT_TRUE(wait_warm(4)) << log_->all();

    const size_t n = 512 * 1024;
    RunResult down = run_capture({"curl", "-sS", "--fail", "-o", dir_ + "/down", "--socks5-hostname", socks_addr(),
                                  origin_->url("/text/" + std::to_string(n))});
    ASSERT_EQ(down.exit_code, 0) << log_->all();
    EXPECT_EQ(read_file(dir_ + "/down").size(), n);
    // An upload spreads frames over every carrier, and each carrier's first ping has left by now.
    Bytes body = origin_bytes(4 * n);
    write_file(dir_ + "/up", std::string(body.begin(), body.end()));
    RunResult up = run_capture({"curl", "-sS", "--fail", "--data-binary", "@" + dir_ + "/up", "--socks5-hostname",
                                socks_addr(), origin_->url("/sha256")});
    ASSERT_EQ(up.exit_code, 0) << log_->all();
    EXPECT_EQ(up.out, sha256_hex(body));

    const std::string token = kToken;
    const core::Digest secret = core::derive_carrier_secret(as_bytes(token));
    const std::string secret_head(secret.begin(), secret.begin() + 8);
    auto carriers = tap.client_bytes();
    ASSERT_GE(carriers.size(), 4u);
    size_t with_frames = 0;
    for (const auto& wire : carriers) with_frames += wire.size() > 100;
    EXPECT_GE(with_frames, 4u);
    for (size_t i = 0; i < carriers.size(); ++i) {
        const std::string& wire = carriers[i];
        if (wire.empty()) continue;  // a latency probe that only read the server nonce
        EXPECT_GE(wire.size(), 100u) << "carrier " << i;
        EXPECT_EQ(wire.find(token), std::string::npos) << "carrier " << i;
        // Not even a part of it.
        for (size_t at = 0; at + 6 <= token.size(); at += 3)
            EXPECT_EQ(wire.find(token.substr(at, 6)), std::string::npos) << "carrier " << i << " at " << at;
        EXPECT_EQ(wire.find(secret_head), std::string::npos) << "carrier " << i;
    }
}

}  // namespace
}  // namespace corvane::testing
