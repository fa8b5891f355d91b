// Which tokens a relay admits: tokens-file tokens and minted tokens checked against the fleet
// keys, the clock and the revocations; and live sessions ended once their token is refused.
#include <gtest/gtest.h>

#include "core/crypto/minted_token.h"
#include "core/protocol/token_credentials.h"
#include "relay/token_set.h"
#include "relay_test_support.h"

namespace corvane::relay::testing {
namespace {

constexpr int64_t kNow = 1'800'000'000;

core::FleetKey fleet_key(uint8_t fill) {
    core::FleetKey k;
    k.fill(fill);
    return k;
}

std::string hex(const core::FleetKey& k) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : k) s += {d[b >> 4], d[b & 15]};
    return s;
}

std::string mint(uint16_t gen, uint32_t account, uint32_t serial, int64_t expiry, uint8_t key_fill = 0) {
    const core::MintedTerms terms{0, gen, account, serial, uint32_t(expiry)};
    return core::minted_token_text(core::mint_token(fleet_key(key_fill ? key_fill : uint8_t(gen)), terms));
}

core::TokenId id_of(const std::string& token) { return core::carrier_credentials(as_bytes(token)).token_id; }

// Keys of generations 1 and 2 (filled with 1 and 2); tokens-file token kToken.
TokenSet fleet_tokens() {
    auto set = TokenSet::parse(std::string(kToken) + "\n");
    EXPECT_TRUE(set);
    auto keys = FleetKeyring::parse("# two generations\n1 " + hex(fleet_key(1)) + "\n2 " + hex(fleet_key(2)) + "\n");
    EXPECT_TRUE(keys) << keys.error().message;
    set->set_fleet_keys(keys.value());
    set->set_clock([] { return kNow; });
    return set.value();
}

TEST(TokenAdmission, TableOfTokens) {
    TokenSet tokens = fleet_tokens();
    RevokedSet revoked;
    revoked.serials = {13};
    revoked.accounts = {66};
    revoked.generations = {2};
    tokens.set_revoked(revoked);
    struct Case {
        const char* name;
        std::string token;
        const char* refusal;  // nullptr: admitted
    };
    const Case cases[] = {
        {"minted, valid", mint(1, 5, 1, kNow + 86400), nullptr},
        {"minted, expired within the skew allowance", mint(1, 5, 2, kNow - kExpirySkewSeconds + 5), nullptr},
        {"minted, expired", mint(1, 5, 3, kNow - kExpirySkewSeconds - 5), "expired"},
        {"minted, bad tag", mint(1, 5, 4, kNow + 86400, 9), "bad tag"},
        {"minted, unknown generation", mint(3, 5, 5, kNow + 86400), "unknown generation"},
        {"minted, serial revoked", mint(1, 5, 13, kNow + 86400), "revoked"},
        {"minted, account revoked", mint(1, 66, 14, kNow + 86400), "revoked"},
        {"minted, generation revoked", mint(2, 5, 15, kNow + 86400), "revoked"},
        {"tokens file", std::string(kToken), nullptr},
        {"unknown plain token", "tok-nobody", "not a minted id"},
    };
    for (const auto& c : cases) {
        auto r = tokens.admit(id_of(c.token));
        if (!c.refusal) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(r.value(), core::carrier_credentials(as_bytes(c.token)).secret) << c.name;
            EXPECT_TRUE(tokens.contains(as_bytes(c.token))) << c.name << " (QUIC login)";
        } else {
            ASSERT_FALSE(r) << c.name;
            // A random id starts like a minted one once in 256; either refusal is right.
            if (std::string(c.refusal) != "not a minted id") {
                EXPECT_EQ(r.error().message, c.refusal) << c.name;
            }
            EXPECT_FALSE(tokens.contains(as_bytes(c.token))) << c.name << " (QUIC login)";
        }
    }
    // A login naming a good minted id with another secret is refused.
    std::string forged = mint(1, 5, 1, kNow + 86400);
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(tokens.contains(as_bytes(forged)));
}

// A token admitted once is looked up, not checked afresh; its date, the revocations and the
// fleet keys still decide every later hello.
TEST(TokenAdmission, ATokenSeenBeforeIsStillJudgedByTodaysRules) {
    TokenSet tokens = fleet_tokens();
    int64_t now = kNow;
    tokens.set_clock([&now] { return now; });
    const std::string minted = mint(1, 5, 1, kNow + 60);
    const auto secret = core::carrier_credentials(as_bytes(minted)).secret;
    const auto admitted = [&]() -> std::string {
        auto r = tokens.admit(id_of(minted));
        if (!r) return r.error().message;
        return r.value() == secret ? "admitted" : "wrong secret";
    };
    EXPECT_EQ(admitted(), "admitted");
    EXPECT_EQ(admitted(), "admitted");

    now = kNow + 60 + kExpirySkewSeconds + 1;
    EXPECT_EQ(admitted(), "expired");
    now = kNow;
    EXPECT_EQ(admitted(), "admitted");

    RevokedSet revoked;
    revoked.serials = {1};
    tokens.set_revoked(revoked);
    EXPECT_EQ(admitted(), "revoked");
    tokens.set_revoked({});
    EXPECT_EQ(admitted(), "admitted");

    // Generation 1's key replaced: the same id no longer carries a good tag.
    auto rotated = FleetKeyring::parse("1 " + hex(fleet_key(9)) + "\n");
    ASSERT_TRUE(rotated);
    tokens.set_fleet_keys(rotated.value());
    EXPECT_EQ(admitted(), "bad tag");
    // A reread of the files brings the old key back.
    auto reread = TokenSet::parse(std::string(kToken) + "\n");
    ASSERT_TRUE(reread);
    reread->set_fleet_keys(FleetKeyring::parse("1 " + hex(fleet_key(1)) + "\n").value());
    tokens.adopt_files(reread.value());
    EXPECT_EQ(admitted(), "admitted");
}

TEST(TokenAdmission, AStaleFeedFailingClosedRefusesMintedTokensOnly) {
    TokenSet tokens = fleet_tokens();
    const std::string minted = mint(1, 5, 1, kNow + 86400);
    tokens.set_feed_stale(true);
    auto r = tokens.admit(id_of(minted));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "revocation list too old");
    EXPECT_TRUE(tokens.admit(id_of(std::string(kToken)))) << "tokens-file tokens need no feed";
    tokens.set_feed_stale(false);
    EXPECT_TRUE(tokens.admit(id_of(minted)));
}

TEST(TokenAdmission, WithoutFleetKeysOnlyTheFileCounts) {
    auto set = TokenSet::parse(std::string(kToken) + "\n");
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->admit(id_of(mint(1, 5, 1, kNow + 86400))));
    EXPECT_TRUE(set->admit(id_of(std::string(kToken))));
    // A minted token written into a tokens file is taken as any other line.
    auto listed = TokenSet::parse(mint(1, 5, 1, 1) + "\n");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->contains(as_bytes(mint(1, 5, 1, 1))));
}

TEST(TokenAdmission, KeyFilesWithFaultsAreRefused) {
    const std::string key = hex(fleet_key(1));
    for (const std::string& bad : std::vector<std::string>{"", "# only a comment\n", "0 " + key, "65536 " + key, "1 " + key.substr(2),
                                  "1 " + key + " extra", "x " + key, "1 " + key + "\n1 " + key, "1 zz" + key.substr(2)}) {
        EXPECT_FALSE(FleetKeyring::parse(bad)) << bad;
    }
    auto ring = FleetKeyring::parse("7 " + key + "\r\n");
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->newest(), 7);
}

TEST(TokenAdmission, CopiesShareChangesAndWatchersHearOfRefusals) {
    TokenSet tokens = fleet_tokens();
    const TokenSet copy = tokens;  // as the carrier and QUIC sides hold it
    const std::string minted = mint(1, 8, 21, kNow + 86400);
    const auto minted_secret = core::carrier_credentials(as_bytes(minted)).secret;
    const auto file_secret = core::carrier_credentials(as_bytes(kToken)).secret;
    ASSERT_TRUE(copy.admit(id_of(minted)));

    int minted_told = 0, file_told = 0;
    auto w1 = copy.watch(as_bytes(minted), [&] { ++minted_told; });
    auto w2 = copy.watch(as_bytes(kToken), [&] { ++file_told; });
    EXPECT_EQ(copy.end_refused(), 0u);

    RevokedSet revoked;
    revoked.accounts = {8};
    tokens.set_revoked(revoked);
    EXPECT_FALSE(copy.admit(id_of(minted)));
    EXPECT_FALSE(copy.still_admits(minted_secret));
    EXPECT_TRUE(copy.still_admits(file_secret));
    EXPECT_EQ(copy.end_refused(), 1u);
    EXPECT_EQ(minted_told, 1);

    // The tokens file reread without the token: its sessions are refused too.
    auto reread = TokenSet::parse(std::string(kOtherToken) + "\n");
    ASSERT_TRUE(reread);
    tokens.adopt_files(reread.value());
    EXPECT_FALSE(copy.still_admits(file_secret));
    w1.reset();  // a watcher gone is not told
    EXPECT_EQ(copy.end_refused(), 1u);
    EXPECT_EQ(file_told, 1);
    EXPECT_EQ(minted_told, 1);
    EXPECT_TRUE(copy.admit(id_of(std::string(kOtherToken))));
}

// A carrier that speaks its hello from the token, in either form.
struct HelloOutcome {
    bool admitted = false;
    int fd = -1;
};

HelloOutcome open_carrier(uint16_t port, const std::string& token) {
    HelloOutcome out;
    out.fd = connect_local(port);
    core::KeyShare share;
    if (!read_exact(out.fd, share.data(), share.size(), 5s)) return out;
    const SealedOpening opening = sealed_opening(token, random_session_id(), share);
    write_all(out.fd, opening.hello.data(), opening.hello.size());
    // An admitted carrier is told of its new session (first frames are the relay's notices);
    // a refused one is closed with nothing sent.
    uint8_t h[core::kSealedHeaderLen];
    if (!read_exact(out.fd, h, sizeof h, 5s)) return out;
    core::FrameOpener opener(opening.keys.s2c);
    const auto header = opener.open_header(h);
    out.admitted = header && (header->kind == core::kNewSession || header->kind == core::kWindow);
    return out;
}

TEST(TokenAdmission, RelayEndsSessionsOfRevokedTokensAndRefusesNewOnes) {
    TokenSet tokens = fleet_tokens();
    tokens.set_clock([] { return int64_t(std::time(nullptr)); });
    RelayConfig cfg;
    cfg.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    cfg.tokens = tokens;
    cfg.log_sink = [](const std::string&) {};
    RelayServer server(std::move(cfg));
    auto ep = server.start(2);
    ASSERT_TRUE(ep) << ep.error().message;

    const std::string kept = mint(1, 30, 31, std::time(nullptr) + 3600);
    const std::string revoked = mint(1, 40, 41, std::time(nullptr) + 3600);
    auto a = open_carrier(ep->port(), kept);
    auto b = open_carrier(ep->port(), revoked);
    auto c = open_carrier(ep->port(), std::string(kToken));
    ASSERT_TRUE(a.admitted && b.admitted && c.admitted);

    RevokedSet r;
    r.serials = {41};
    tokens.set_revoked(r);
    EXPECT_EQ(server.close_sessions_where([&](const core::Digest& s) { return !tokens.still_admits(s); }), 1u);
    EXPECT_TRUE(wait_closed(b.fd, 10s));
    EXPECT_FALSE(wait_closed(a.fd, 300ms)) << "other tokens' sessions stay";
    EXPECT_FALSE(open_carrier(ep->port(), revoked).admitted);
    EXPECT_TRUE(open_carrier(ep->port(), kept).admitted);
    for (int fd : {a.fd, b.fd, c.fd}) ::close(fd);
    server.stop();
    server.wait();
}

}  // namespace
}  // namespace corvane::relay::testing
