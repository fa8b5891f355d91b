// The relay binary rereads its tokens and fleet keys on SIGHUP and ends the sessions of tokens
// it no longer accepts; the others carry on.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/crypto/minted_token.h"
#include "core/protocol/token_credentials.h"
#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

using corvane::testing::ChildProcess;

std::string key_line(uint16_t gen, uint8_t fill) {
    static const char* d = "0123456789abcdef";
    std::string s = std::to_string(gen) + " ";
    for (int i = 0; i < 32; ++i) s += {d[fill >> 4], d[fill & 15]};
    return s + "\n";
}

std::string mint(uint16_t gen, uint8_t fill, uint32_t serial) {
    core::FleetKey k;
    k.fill(fill);
    return core::minted_token_text(core::mint_token(k, {0, gen, 1, serial, uint32_t(std::time(nullptr) + 3600)}));
}

// Connects, says its hello, and reports whether the relay took it (it speaks first) or
// closed it; the socket stays open either way.
struct Carrier {
    int fd = -1;
    bool admitted = false;
    Carrier(uint16_t port, const std::string& token) {
        fd = connect_local(port);
        core::KeyShare share;
        if (!read_exact(fd, share.data(), share.size(), 5s)) return;
        const Bytes hello = sealed_opening(token, random_session_id(), share).hello;
        write_all(fd, hello.data(), hello.size());
        uint8_t h[core::kSealedHeaderLen];
        admitted = read_exact(fd, h, sizeof h, 5s);
    }
    ~Carrier() { ::close(fd); }
};

bool connectable(uint16_t port) {
    try {
        ::close(connect_local(port));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(RelayHangup, ReloadEndsSessionsOfTokensNoLongerAccepted) {
    const std::string dir = corvane::testing::make_temp_dir();
    const std::string tokens = dir + "/tokens", keys = dir + "/fleet.keys";
    corvane::testing::write_file(tokens, std::string(kToken) + "\n" + std::string(kOtherToken) + "\n");
    corvane::testing::write_file(keys, key_line(1, 0x31) + key_line(2, 0x32));
    const uint16_t port = corvane::testing::free_tcp_port();
    ChildProcess relay({corvane::testing::bin_dir() + "/corvane-relay", "--listen", "127.0.0.1:" + std::to_string(port),
                        "--tokens-file", tokens, "--fleet-key-file", keys},
                       dir + "/relay.log");
    const auto give_up = Clock::now() + 20s;
    while (!connectable(port)) {
        ASSERT_LT(Clock::now(), give_up) << relay.log();
        std::this_thread::sleep_for(20ms);
    }

    Carrier removed(port, std::string(kToken)), kept(port, std::string(kOtherToken));
    Carrier old_gen(port, mint(1, 0x31, 7)), new_gen(port, mint(2, 0x32, 8));
    ASSERT_TRUE(removed.admitted && kept.admitted && old_gen.admitted && new_gen.admitted) << relay.log();

    // kToken taken out of the file; generation 1 rotated out.
    corvane::testing::write_file(tokens, std::string(kOtherToken) + "\n");
    corvane::testing::write_file(keys, key_line(2, 0x32));
    relay.signal(SIGHUP);
    EXPECT_TRUE(wait_closed(removed.fd, 10s));
    EXPECT_TRUE(wait_closed(old_gen.fd, 10s));
    EXPECT_FALSE(wait_closed(kept.fd, 200ms));
    EXPECT_FALSE(wait_closed(new_gen.fd, 200ms));
    EXPECT_TRUE(relay.running()) << "SIGHUP must not end the relay";
    EXPECT_FALSE(Carrier(port, std::string(kToken)).admitted);
    EXPECT_FALSE(Carrier(port, mint(1, 0x31, 9)).admitted);
    EXPECT_TRUE(Carrier(port, mint(2, 0x32, 10)).admitted);

    // A broken file is refused and the last good rules stay.
    corvane::testing::write_file(keys, "2 not-a-key\n");
    relay.signal(SIGHUP);
    ASSERT_TRUE(relay.wait_for_log("tokens not reloaded", 10s)) << relay.log();
    EXPECT_TRUE(Carrier(port, mint(2, 0x32, 11)).admitted);
    EXPECT_EQ(relay.log().find(std::string(kOtherToken)), std::string::npos) << "tokens are never logged";
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(10000ms), 0);
}

}  // namespace
}  // namespace corvane::relay::testing
