// Minted tokens and the credentials a client derives from a token of either form.
#include <gtest/gtest.h>

#include "core/base64url.h"
#include "core/crypto/key_schedule.h"
#include "core/crypto/minted_token.h"
#include "core/protocol/token_credentials.h"

using namespace corvane;
using namespace corvane::core;

namespace {
// Repeats one byte through the whole key, so tests get reproducible keys and two different fills
// give two different keys.
FleetKey key_of(uint8_t fill) {
    FleetKey k;
    k.fill(fill);
    return k;
}
}  // namespace

// Lengths 0 to 39 cover the empty input and each remainder modulo 3, so both short tails of
// unpadded base64 are exercised.
TEST(Base64Url, RoundTripsAndRefusesWhatNoEncoderWrites) {
    for (size_t n = 0; n < 40; ++n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + n);
        auto back = base64url_decode(base64url_encode(b));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, b) << n;
    }
    // The bits 111110 111111 1111(00) give 62, 63 and 60, so this input reaches both characters
    // that differ from standard base64.
    EXPECT_EQ(base64url_encode(as_bytes("\xfb\xff")), "-_8");
    // A lone character holds only 6 bits, less than a byte. "-_9" ends in 61 (111101), whose two
    // leftover bits are not zero, so accepting it would give two spellings of the same bytes.
    for (const char* bad : {"A", "AB=", "AB+C", "AB/C", "AB C", "AB\n", "-_9"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(MintedToken, TextCarriesIdAndSecretAndTheTermsRoundTrip) {
    const MintedTerms terms{0x01, 7, 4242, 99, 1'900'000'000};
    const MintedToken t = mint_token(key_of(0x11), terms);
    const std::string text = minted_token_text(t);
    EXPECT_EQ(text.rfind("cv2.", 0), 0u);
    // 86 unpadded characters carry 64 bytes: 21 groups of 3 make 84, and the last byte takes 2
    // more.
    EXPECT_EQ(text.size(), 4u + 86u);
    auto parsed = parse_minted_token(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, t.id);
    EXPECT_EQ(parsed->secret, t.secret);
    EXPECT_EQ(minted_terms(t.id), terms);
    EXPECT_TRUE(minted_tag_valid(key_of(0x11), t.id));
    EXPECT_FALSE(minted_tag_valid(key_of(0x12), t.id));
    // The key and the id are enough to recompute the secret.
    EXPECT_EQ(minted_secret(key_of(0x11), t.id), t.secret);

    // Any change to the terms breaks the tag; the secret depends on the key.
    for (size_t i = 1; i < kMintedIdLen; ++i) {
        MintedId changed = t.id;
        changed[i] ^= 0x40;
        EXPECT_FALSE(minted_tag_valid(key_of(0x11), changed)) << i;
    }
    EXPECT_NE(mint_token(key_of(0x12), terms).secret, t.secret);

    // With "AA" added the payload is 88 characters, well-formed base64 for 66 bytes, so the length
    // has to be checked as well.
    for (const std::string& bad : std::vector<std::string>{"cv2.", text.substr(0, text.size() - 1), "cv3." + text.substr(4),
                                  text + "AA", std::string("tok-alpha")}) {
        EXPECT_FALSE(parse_minted_token(bad)) << bad;
    }
}

TEST(MintedToken, ClientCredentialsOfBothForms) {
    const MintedToken t = mint_token(key_of(0x21), {0, 1, 2, 3, 4});
    const std::string text = minted_token_text(t);
    const CarrierCredentials minted = carrier_credentials(as_bytes(text));
    EXPECT_EQ(minted.secret, t.secret);
    // Compares only as many bytes as the minted id has; token_id must be at least that long.
    EXPECT_TRUE(std::equal(t.id.begin(), t.id.end(), minted.token_id.begin()));
    EXPECT_EQ(derive_carrier_secret(as_bytes(text)), t.secret) << "the QUIC login's MAC key";

    const CarrierCredentials file = carrier_credentials(as_bytes("tok-alpha"));
    EXPECT_EQ(file.secret, derive_carrier_secret(as_bytes("tok-alpha")));
    EXPECT_EQ(file.token_id, derive_token_id(file.secret));

    // The hello of a tokens-file token is byte for byte what it was.
    SessionId sid{};
    ServerNonce sn{};
    ClientNonce cn{};
    // Different fills make swapped arguments show up in the bytes.
    sid.fill(1);
    sn.fill(2);
    cn.fill(3);
    EXPECT_EQ(build_token_hello(as_bytes("tok-alpha"), sid, sn, cn), build_client_hello(file.secret, sid, sn, cn));
    const Bytes hello = build_token_hello(as_bytes(text), sid, sn, cn);
    auto parsed = parse_client_hello(hello);
    ASSERT_EQ(parsed.status, HelloParse::Done);
    EXPECT_TRUE(std::equal(t.id.begin(), t.id.end(), parsed.hello.token_id.begin()));
    EXPECT_EQ(parsed.hello.mac, hello_mac(t.secret, parsed.hello.token_id, sid, sn, cn));
}
