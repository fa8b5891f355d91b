// The sealed carrier's primitives against their RFC vectors: ChaCha20-Poly1305 (RFC 8439),
// X25519 (RFC 7748) and HKDF (RFC 5869).
#include <gtest/gtest.h>

#include <sodium.h>

#include <random>
#include <string_view>

#include "core/crypto/aead.h"
#include "core/crypto/hkdf.h"
#include "core/crypto/x25519.h"
#include "support/hex.h"

namespace corvane::core {
namespace {

using testing::hex;

// N cannot be deduced from the text, so callers spell it out: arr<32> for a key, arr<12> for a
// nonce.
template <size_t N>
std::array<uint8_t, N> arr(std::string_view s) {
    return testing::hex_array<N>(s);
}

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

// RFC 8439 section 2.8.2.
TEST(Aead, SealsTheRfcVectorAndOpensIt) {
    // The tag is returned apart from the ciphertext, which has exactly the length of the
    // plaintext.
    const AeadKey key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const AeadNonce nonce = arr<12>("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plain(kSunscreen.begin(), kSunscreen.end());
    Bytes ct(plain.size());
    const AeadTag tag = aead_seal(key, nonce, aad, plain.data(), ct.data(), plain.size());
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), hex("1ae10b594f09e26a7e902ecbd0600691"));
    // Sixteen bytes are enough here. The tag is computed over the whole ciphertext, so a wrong
    // byte further on would already have failed the tag check above.
    EXPECT_EQ(Bytes(ct.begin(), ct.begin() + 16), hex("d31a8d34648e60db7b86afbc53ef7ec2"));

    Bytes back(ct.size());
    ASSERT_TRUE(aead_open(key, nonce, aad, ct.data(), back.data(), ct.size(), tag.data()));
    EXPECT_EQ(back, plain);
}

// Against libsodium's own construction, at every length around the block and pad edges, in place.
TEST(Aead, MatchesAnIndependentImplementationAtEveryEdge) {
    // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on
    // failure, so 1 has to pass too.
    ASSERT_GE(sodium_init(), 0);
    // The fixed seed makes a failing length fail again on the next run.
    std::mt19937 rng(7);
    // Poly1305 works on 16 bytes and ChaCha20 on 64, so the lengths fall just below, on and just
    // above multiples of both. An aad of 5 bytes needs 11 bytes of padding, while 0 and 16 need
    // none.
    for (size_t len : {0, 1, 7, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 16004, 65535}) {
        for (size_t aad_len : {0, 5, 16}) {
            AeadKey key;
            AeadNonce nonce;
            for (auto& b : key) b = uint8_t(rng());
            for (auto& b : nonce) b = uint8_t(rng());
            Bytes aad(aad_len), plain(len);
            for (auto& b : aad) b = uint8_t(rng());
            for (auto& b : plain) b = uint8_t(rng());

            Bytes ours = plain;
            // Source and target are the same buffer. `plain` is kept untouched as the input for
            // libsodium.
            const AeadTag tag = aead_seal(key, nonce, aad, ours.data(), ours.data(), len);
            Bytes theirs(len);
            uint8_t their_tag[16];
            // The detached form writes the tag to its own buffer, as aead_seal returns it, so both
            // halves can be compared separately.
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(theirs.data(), their_tag, nullptr, plain.data(), len,
                                                               aad.data(), aad_len, nullptr, nonce.data(), key.data());
            ASSERT_EQ(ours, theirs) << len << " " << aad_len;
            ASSERT_EQ(Bytes(tag.begin(), tag.end()), Bytes(their_tag, their_tag + 16)) << len << " " << aad_len;
        }
    }
}

// Any one flipped bit of the ciphertext, the tag, the aad, or another nonce fails, and a failed
// open leaves the output as it was.
TEST(Aead, AnyChangeFailsAndNothingIsDecrypted) {
    const AeadKey key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const AeadNonce nonce = arr<12>("000000000000000000000001");
    const Bytes aad = hex("0102");
    // These 21 bytes make one full 16-byte Poly1305 block and a padded one of 5, so the flips
    // below reach both.
    const Bytes plain = hex("00112233445566778899aabbccddeeff0011223344");
    Bytes ct(plain.size());
    AeadTag tag = aead_seal(key, nonce, aad, plain.data(), ct.data(), ct.size());
    // The fill value marks untouched output. `out` is never reset, so the single comparison at the
    // end covers all the failed opens: 168 for the ciphertext, 128 for the tag and two more.
    Bytes out(ct.size(), 0xEE);
    for (size_t bit = 0; bit < ct.size() * 8; ++bit) {
        Bytes bad = ct;
        // Bit 10, for example, is byte 1 with mask 4.
        bad[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_FALSE(aead_open(key, nonce, aad, bad.data(), out.data(), bad.size(), tag.data())) << bit;
    }
    // Going through all 128 bits shows that the whole tag is compared and not just a part of it.
    for (size_t bit = 0; bit < 128; ++bit) {
        AeadTag bad = tag;
        bad[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_FALSE(aead_open(key, nonce, aad, ct.data(), out.data(), ct.size(), bad.data())) << bit;
    }
    // 0103 differs from 0102 in a single bit, and the ciphertext and tag are the valid ones.
    EXPECT_FALSE(aead_open(key, nonce, hex("0103"), ct.data(), out.data(), ct.size(), tag.data()));
    EXPECT_FALSE(aead_open(key, arr<12>("000000000000000000000002"), aad, ct.data(), out.data(), ct.size(), tag.data()));
    EXPECT_EQ(out, Bytes(ct.size(), 0xEE));
}

// RFC 7748 section 6.1.
TEST(X25519, AgreesOnTheRfcSharedSecret) {
    const X25519Key alice = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const X25519Key bob = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(x25519_public(alice), (arr<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
    EXPECT_EQ(x25519_public(bob), (arr<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")));
    const auto shared = arr<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Each side combines its own private key with the other's public key, and both must reach the
    // same bytes.
    EXPECT_EQ(x25519_shared(alice, x25519_public(bob)), shared);
    EXPECT_EQ(x25519_shared(bob, x25519_public(alice)), shared);
}

// A share that forces an all-zero result (zero, one, the order-8 points) gives no key.
TEST(X25519, LowOrderSharesGiveNoKey) {
    // This private key works in the test above, so a refusal here can only come from the share.
    const X25519Key mine = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    // The shares are little-endian, so the second one, which starts with 01, is the number one.
    for (std::string_view bad : {"0000000000000000000000000000000000000000000000000000000000000000",
                                 "0100000000000000000000000000000000000000000000000000000000000000",
                                 "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                                 "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"})
        EXPECT_FALSE(x25519_shared(mine, arr<32>(bad))) << bad;
}

// RFC 5869 appendix A.1.
TEST(Hkdf, MatchesTheRfcVector) {
    const Bytes ikm(22, 0x0b);
    // The salt is the first argument and the key material the second. Both are byte strings, so
    // swapping them would compile and give another key.
    const Digest prk = hkdf_extract(hex("000102030405060708090a0b0c"), ikm);
    EXPECT_EQ(Bytes(prk.begin(), prk.end()), hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
    const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
    // 42 bytes take two HMAC outputs, 32 from the first and 10 from the second, so both the
    // chaining and the cut are checked.
    EXPECT_EQ(hkdf_expand(prk, {ByteView(info)}, 42),
              hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    // The info is passed as pieces of 4 and 6 bytes and must count as one string. HKDF does not
    // mix in the output length, so these 32 bytes equal the start of the 42 above.
    const Digest first = hkdf_expand32(prk, {ByteView(info).first(4), ByteView(info).subspan(4)});
    EXPECT_EQ(Bytes(first.begin(), first.end()), hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"));
}

}  // namespace
}  // namespace corvane::core
