/*
 * Checks SHA-256, HMAC-SHA256, ChaCha20 and the carrier key schedule, from the lowest layer up.
 * Known answers pin the values first; after that random data is cut at random places or run
 * through each kernel, and the result must not change. ChaCha20 is measured against a slow version
 * written here from the definition, which the key-schedule test uses again to rebuild the expected
 * streams. Random input comes from a generator with a fixed seed in each test, so a failure
 * repeats and the tests do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/chacha20.h"
#include "core/crypto/hmac.h"
#include "core/crypto/key_schedule.h"
#include "core/crypto/sha256.h"
#include "support/hex.h"

namespace corvane::core {
namespace {

using testing::hex;

// hex() yields Bytes, so a Digest is converted before the two are compared.
Bytes to_bytes(const Digest& d) { return Bytes(d.begin(), d.end()); }

// The generator is taken by reference: each call moves it on, and adding a draw in a test changes
// all the data drawn after it.
Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Cut [0, n) at `cuts` random points (repeats allowed, so some pieces are empty).
std::vector<size_t> random_cuts(std::mt19937& rng, size_t n, size_t cuts) {
    // Both ends are in the list from the start, so after sorting the neighbouring pairs cover [0,
    // n) without gap or overlap. With n = 10 and draws 7 and 3 the list is 0, 3, 7, 10 and the
    // pieces are 3, 4 and 3 bytes. The modulus n + 1 lets a cut fall on n itself.
    std::vector<size_t> at{0, n};
    for (size_t i = 0; i < cuts; ++i) at.push_back(n ? rng() % (n + 1) : 0);
    std::sort(at.begin(), at.end());
    return at;
}

// ---------------------------------------------------------------- SHA-256

TEST(Sha256, KnownAnswers) {
    // Has to outlive the table, which only holds a view of it. A million bytes are exactly 15625
    // blocks, so the padding gets a block of its own.
    const std::string million_a(1000000, 'a');
    struct Case {
        std::string_view msg;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Cut to 16 characters, or a failure would print the message of a million letters.
        SCOPED_TRACE(c.msg.substr(0, 16));
        EXPECT_EQ(to_bytes(sha256(as_bytes(c.msg))), hex(c.digest));
    }
}

TEST(Sha256, UpdateSplitsMatchOneShot) {
    std::mt19937 rng(7);
    // Lengths around the padding edge (55/56/64) and multi-block messages.
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4099}) {
        // Padding adds one byte and an 8-byte length. 55 bytes still fit, as 55 + 1 + 8 = 64,
        // while 56 need a further block; 119 and 120 are the same edge one block later.
        const Bytes msg = random_bytes(rng, len);
        const Digest whole = sha256(msg);
        for (int trial = 0; trial < 20; ++trial) {
            const auto at = random_cuts(rng, len, 1 + trial % 6);
            // A new object for each trial, since finalize() ends a message.
            Sha256 h;
            for (size_t i = 0; i + 1 < at.size(); ++i)
                h.update(ByteView(msg).subspan(at[i], at[i + 1] - at[i]));
            ASSERT_EQ(h.finalize(), whole) << "len " << len << " trial " << trial;
        }
    }
}

TEST(Sha256, EveryKernelMatchesPortable) {
    const auto kernels = detail::sha256_kernels();
    // An ASSERT, because kernels[0] is used below and must exist.
    ASSERT_GE(kernels.size(), 1u);
    std::mt19937 rng(11);
    const Bytes data = random_bytes(rng, 64 * 37);
    // One padded "abc" block from the initial state is the FIPS example.
    Bytes abc(64, 0);
    // The padding written by hand: 0x80 follows the message, and the length in bits, 3 * 8 = 24,
    // ends up in the last byte because the length field is big-endian.
    abc[0] = 'a', abc[1] = 'b', abc[2] = 'c', abc[3] = 0x80, abc[63] = 24;
    const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The digest of "abc" from KnownAnswers as eight words: the bytes ba 78 16 bf read big-endian.
    const uint32_t abc_words[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                   0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    uint32_t want[8];
    // run() updates the state in place, so each run needs a new copy of the initial values.
    std::copy(init, init + 8, want);
    // The first kernel gives the expected result for the random blocks. It is later compared with
    // itself there, so the "abc" block is what ties it to a known value.
    kernels[0].run(want, data.data(), 37);
    for (const auto& k : kernels) {
        SCOPED_TRACE(k.name);
        uint32_t h[8];
        std::copy(init, init + 8, h);
        k.run(h, abc.data(), 1);
        EXPECT_TRUE(std::equal(h, h + 8, abc_words));
        std::copy(init, init + 8, h);
        // 37 is odd, so a kernel that takes blocks in pairs would have one left over.
        k.run(h, data.data(), 37);
        EXPECT_TRUE(std::equal(h, h + 8, want));
    }
}

// ---------------------------------------------------------------- HMAC

struct HmacCase {
    // Only used to name the case in a failure message.
    int number;
    Bytes key;
    Bytes data;
    const char* mac;
};

// The keys cover the sizes that HMAC treats differently: shorter than a block of 64 bytes, and 131
// bytes, which are hashed first. Case 5 is absent: its published result is cut to 128 bits, while
// these checks compare full MACs.
std::vector<HmacCase> rfc4231_cases() {
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    Bytes key4;
    // Gives the bytes 0x01 to 0x19.
    for (uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
    return {
        {1, Bytes(20, 0x0b), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {3, Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {4, key4, Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {6, Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {7, Bytes(131, 0xaa),
         text("This is a test using a larger than block-size key and a larger than block-size "
              "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

TEST(HmacSha256, Rfc4231WholeAndInParts) {
    std::mt19937 rng(3);
    for (const auto& c : rfc4231_cases()) {
        SCOPED_TRACE("RFC 4231 case " + std::to_string(c.number));
        EXPECT_EQ(to_bytes(hmac_sha256(c.key, {ByteView(c.data)})), hex(c.mac));
        for (int trial = 0; trial < 10; ++trial) {
            // From 1 to 10 cuts. The last trial makes 11 pieces, and on the 8 bytes of "Hi There"
            // at least three of them are empty, so empty parts must not affect the MAC.
            const auto at = random_cuts(rng, c.data.size(), 1 + trial);
            // The parts are views into c.data and copy nothing.
            std::vector<ByteView> parts;
            for (size_t i = 0; i + 1 < at.size(); ++i)
                parts.push_back(ByteView(c.data).subspan(at[i], at[i + 1] - at[i]));
            EXPECT_EQ(to_bytes(hmac_sha256(c.key, parts)), hex(c.mac)) << "trial " << trial;
        }
    }
}

TEST(HmacSha256, KeyOfExactlyOneBlockIsNotHashed) {
    // 64 bytes is padded as is; 65 bytes goes through SHA-256 first.
    const Bytes key64(64, 0x5a), key65(65, 0x5a), msg{1, 2, 3};
    const Digest k65_hashed = sha256(key65);
    // A key that is too long is replaced by its digest, so passing the digest as the key must give
    // the same MAC.
    EXPECT_EQ(hmac_sha256(key65, {ByteView(msg)}), hmac_sha256(k65_hashed, {ByteView(msg)}));
    // With exactly 64 bytes the two must differ. If they agreed, the length test would be hashing
    // a key that still fits in the block.
    EXPECT_NE(hmac_sha256(key64, {ByteView(msg)}),
              hmac_sha256(sha256(key64), {ByteView(msg)}));
}

// ---------------------------------------------------------------- ChaCha20

// Straight from the definition, one block at a time: the yardstick for the fast paths.
std::array<uint8_t, 64> reference_block(const std::array<uint8_t, 32>& key,
                                        const std::array<uint8_t, 12>& nonce, uint32_t counter) {
    // Builds the word from single bytes, so the result does not depend on the byte order of the
    // machine.
    auto le = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    // The state layout is four constants, eight key words, the block counter in word 12 and three
    // nonce words.
    uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) s[4 + i] = le(&key[4 * i]);
    s[12] = counter;
    for (int i = 0; i < 3; ++i) s[13 + i] = le(&nonce[4 * i]);
    // The rounds work on a copy, because the starting state is added back at the end.
    uint32_t x[16];
    std::copy(s, s + 16, x);
    // n must lie between 1 and 31; with 0 the right shift would be by 32, which is undefined. The
    // rounds use 16, 12, 8 and 7.
    auto rotl = [](uint32_t v, int n) { return v << n | v >> (32 - n); };
    // The comma operator fixes the order: each rotation sees the sum that was just stored to its
    // left.
    auto qr = [&](int a, int b, int c, int d) {
        x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
        x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
        x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
        x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
    };
    // Ten passes make the 20 rounds. The first line of each pass mixes the columns and the second
    // the diagonals.
    for (int r = 0; r < 10; ++r) {
        qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
        qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
    }
    std::array<uint8_t, 64> out;
    // The additions wrap at 32 bits. Words go out lowest byte first, so 0x11223344 becomes 44 33
    // 22 11.
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t((x[i] + s[i]) >> (8 * j));
    return out;
}

// Whole blocks are made until there is enough, and the last one is cut: 65 bytes take two blocks.
// The counter is unsigned and goes from 0xffffffff to 0, the behaviour the wrap tests expect from
// the fast paths.
Bytes reference_keystream(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 12>& nonce,
                          uint32_t counter, size_t len) {
    Bytes out;
    while (out.size() < len) {
        const auto b = reference_block(key, nonce, counter++);
        out.insert(out.end(), b.begin(), b.end());
    }
    out.resize(len);
    return out;
}

std::array<uint8_t, 32> key_0_to_31() {
    std::array<uint8_t, 32> k;
    for (int i = 0; i < 32; ++i) k[i] = uint8_t(i);
    return k;
}

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

const char* const kSunscreenCipher =
    "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
    "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
    "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
    "5af90bbf74a35be6b40b8eedf2785e42874d";

// Not the nonce of the block test, which has a 9 in byte 3. The two vectors cannot share one.
constexpr std::array<uint8_t, 12> kSunscreenNonce = {0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};

TEST(ChaCha20, Rfc8439BlockFunction) {
    const std::array<uint8_t, 12> nonce = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    ChaCha20Stream s(key_0_to_31(), nonce, 1);
    Bytes block(64, 0);
    // The keystream is XORed into the buffer, so a buffer of zeros comes back as the bare
    // keystream.
    s.apply_keystream(block);
    EXPECT_EQ(block, hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                         "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
}

TEST(ChaCha20, Rfc8439SunscreenInOneCallAndInPieces) {
    const Bytes plain(kSunscreen.begin(), kSunscreen.end());
    const Bytes cipher = hex(kSunscreenCipher);
    // The cut sets below go up to 113 and rely on this length.
    ASSERT_EQ(plain.size(), 114u);

    Bytes one = plain;
    ChaCha20Stream(key_0_to_31(), kSunscreenNonce).apply_keystream(one);  // default counter is 1
    EXPECT_EQ(one, cipher);

    // Cut points; {1, 63, 64} leaves pieces of 1, 62, 1 and the rest.
    const std::vector<std::vector<size_t>> cut_sets = {
        {1, 63, 64}, {64}, {63, 65, 113}, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}};
    for (const auto& cuts : cut_sets) {
        Bytes pieces = plain;
        // One stream serves all the pieces of a set and carries its position, even inside a block,
        // from call to call.
        ChaCha20Stream s(key_0_to_31(), kSunscreenNonce, 1);
        size_t off = 0;
        for (size_t at : cuts) {
            // The cuts must rise: at - off is unsigned, and a smaller cut would turn into a huge
            // length.
            s.apply_keystream(pieces.data() + off, at - off);
            off = at;
        }
        s.apply_keystream(pieces.data() + off, pieces.size() - off);
        EXPECT_EQ(pieces, cipher) << "first cut at " << cuts[0];
    }

    Bytes bytewise = plain;
    ChaCha20Stream s(key_0_to_31(), kSunscreenNonce);
    // Most of these calls start inside a block, so they use up keystream kept from an earlier
    // call.
    for (auto& b : bytewise) s.apply_keystream(&b, 1);
    EXPECT_EQ(bytewise, cipher);

    // The same call decrypts.
    ChaCha20Stream(key_0_to_31(), kSunscreenNonce).apply_keystream(bytewise);
    EXPECT_EQ(bytewise, plain);
}

TEST(ChaCha20, EmptyCallsChangeNothing) {
    const Bytes cipher = hex(kSunscreenCipher);
    Bytes buf(kSunscreen.begin(), kSunscreen.end());
    ChaCha20Stream s(key_0_to_31(), kSunscreenNonce);
    s.apply_keystream(nullptr, 0);  // before any block exists
    s.apply_keystream(buf.data(), 10);
    s.apply_keystream(std::span<uint8_t>{});  // mid-block
    // 10 + 54 = 64 uses up the first block exactly. The empty call after it must neither skip a
    // block nor repeat one.
    s.apply_keystream(buf.data() + 10, 54);
    s.apply_keystream(buf.data() + 64, 0);  // exactly at a block edge
    s.apply_keystream(buf.data() + 64, buf.size() - 64);
    EXPECT_EQ(buf, cipher);
}

TEST(ChaCha20, EveryKernelMatchesReference) {
    std::mt19937 rng(5);
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 12> nonce;
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : nonce) b = uint8_t(rng());
    // The second start makes the 32-bit counter wrap inside a batch.
    for (uint32_t start : {1u, 0xfffffff9u}) {
        // From 0xfffffff9 there are seven blocks before the counter reaches 0. In a kernel 8
        // blocks wide that is the last lane of the first batch, in one of 4 the last lane of the
        // second.
        for (const auto& k : detail::chacha20_kernels()) {
            SCOPED_TRACE(std::string(k.name) + " from counter " + std::to_string(start));
            // k.blocks is the width of one batch, and run() is given the number of batches, not of
            // blocks or bytes.
            const size_t batches = 3, len = size_t(k.blocks) * 64 * batches;
            const Bytes in = random_bytes(rng, len);
            Bytes out(len);
            uint32_t st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
            // Kernels take the raw state, so it is laid out by hand as in reference_block. The top
            // byte is cast before its shift, because as an int a value of 0x80 or more would reach
            // the sign bit.
            for (int i = 0; i < 8; ++i)
                st[4 + i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 |
                            uint32_t(key[4 * i + 3]) << 24;
            st[12] = start;
            for (int i = 0; i < 3; ++i)
                st[13 + i] = nonce[4 * i] | nonce[4 * i + 1] << 8 | nonce[4 * i + 2] << 16 |
                             uint32_t(nonce[4 * i + 3]) << 24;
            k.run(st, in.data(), out.data(), batches);
            // The kernel has to leave the counter at the next unused block, or a following call
            // would repeat keystream. The sum wraps: 0xfffffff9 + 24 is 0x11.
            EXPECT_EQ(st[12], start + uint32_t(k.blocks * batches));
            const Bytes ks = reference_keystream(key, nonce, start, len);
            // The output is input XOR keystream, so a second XOR with the input leaves the
            // keystream to compare.
            for (size_t i = 0; i < len; ++i) out[i] ^= in[i];
            EXPECT_EQ(out, ks);
        }
    }
}

TEST(ChaCha20, LongStreamMatchesReferenceAcrossCounterWrap) {
    std::mt19937 rng(9);
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 12> nonce;
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : nonce) b = uint8_t(rng());
    for (uint32_t start : {1u, 0xfffffff0u}) {
        // From 0xfffffff0 the counter wraps after 16 blocks, or 1024 bytes, so the two longer
        // lengths cross it. 4096 + 17 also ends in a partial block.
        for (size_t len : {size_t(1), size_t(64), size_t(1500), size_t(4096 + 17)}) {
            Bytes buf(len, 0);
            ChaCha20Stream(key, nonce, start).apply_keystream(buf);
            EXPECT_EQ(buf, reference_keystream(key, nonce, start, len))
                << "counter " << start << " len " << len;
        }
    }
}

TEST(ChaCha20, RandomCallBoundariesMatchOneCall) {
    std::mt19937 rng(1);
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 12> nonce;
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : nonce) b = uint8_t(rng());
    const Bytes plain = random_bytes(rng, 9000);  // several widest batches plus a ragged end
    Bytes whole = plain;
    ChaCha20Stream(key, nonce).apply_keystream(whole);

    for (int trial = 0; trial < 200; ++trial) {
        // Mix tiny pieces with large ones so that both the buffered block and
        // every batch width get crossed at odd offsets.
        std::vector<size_t> sizes;
        // A size of 0 can be drawn and stays in the list as an empty call. The loop still ends,
        // since other draws add to the total.
        for (size_t total = 0; total < plain.size();) {
            size_t n;
            switch (rng() % 4) {
                case 0: n = rng() % 8; break;
                case 1: n = rng() % 130; break;
                case 2: n = rng() % 1100; break;
                default: n = rng() % 3000; break;
            }
            // Trims the last piece, so that the sizes add up to exactly the length of the
            // plaintext.
            n = std::min(n, plain.size() - total);
            sizes.push_back(n);
            total += n;
        }
        // In place, and into another buffer (the source left as it was), in turns per call.
        Bytes buf = plain;
        Bytes copied(plain.size());
        ChaCha20Stream s(key, nonce);
        size_t off = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Calls with an even index encrypt `buf` in place and copy the result over; those with
            // an odd index write straight to `copied`. After the loop `copied` holds the whole
            // ciphertext, whichever way each piece took.
            if (i % 2 == 0) {
                s.apply_keystream(buf.data() + off, sizes[i]);
                std::copy_n(buf.begin() + ptrdiff_t(off), sizes[i], copied.begin() + ptrdiff_t(off));
            } else {
                s.apply_keystream(buf.data() + off, copied.data() + off, sizes[i]);
            }
            off += sizes[i];
        }
        ASSERT_EQ(copied, whole) << "trial " << trial << " with " << sizes.size() << " calls";
        off = 0;
        // The offset moves in the loop header, before ++i, so that the continue below cannot skip
        // it and sizes[i] is still the current piece.
        for (size_t i = 0; i < sizes.size(); off += sizes[i], ++i) {
            // Even pieces of `buf` were overwritten on purpose, so only the odd ones can still be
            // compared with the plaintext.
            if (i % 2 == 0) continue;
            auto from = buf.begin() + ptrdiff_t(off);
            ASSERT_TRUE(std::equal(from, from + ptrdiff_t(sizes[i]), plain.begin() + ptrdiff_t(off)))
                << "source changed, trial " << trial;
        }
    }
}

// ---------------------------------------------------------------- key schedule

TEST(KeySchedule, ClientAndServerPairsTalkToEachOther) {
    std::mt19937 rng(21);
    const Bytes server_nonce = random_bytes(rng, 32), client_nonce = random_bytes(rng, 16);
    // The sizes cover no token, one shorter than the 64-byte HMAC block and one longer, which is
    // hashed before use.
    for (const Bytes& token : {Bytes{}, random_bytes(rng, 24), random_bytes(rng, 200)}) {
        SCOPED_TRACE("token of " + std::to_string(token.size()) + " bytes");
        const Digest secret = derive_carrier_secret(token);
        // Both sides pass the same secret and the nonces in the same order. Only the last argument
        // differs, and it decides which direction is `send` and which is `recv`.
        CipherPair client = derive_carrier_ciphers(secret, server_nonce, client_nonce, false);
        CipherPair server = derive_carrier_ciphers(secret, server_nonce, client_nonce, true);

        const Bytes up = random_bytes(rng, 3000), down = random_bytes(rng, 2500);
        Bytes wire_up = up, wire_down = down;
        // Sender and receiver cut the same byte sequence differently.
        client.send.apply_keystream(wire_up.data(), 5);
        client.send.apply_keystream(wire_up.data() + 5, up.size() - 5);
        server.send.apply_keystream(wire_down);
        // Without this check a cipher that changed nothing would pass the rest of the test.
        EXPECT_NE(wire_up, up);

        // The upward bytes were sent as 5 and the rest, and are read as 1000 and the rest. The
        // cipher knows only its position in the stream, so the two sides need not agree on where
        // calls begin.
        server.recv.apply_keystream(wire_up.data(), 1000);
        server.recv.apply_keystream(wire_up.data() + 1000, up.size() - 1000);
        client.recv.apply_keystream(wire_down);
        EXPECT_EQ(wire_up, up);
        EXPECT_EQ(wire_down, down);
    }
}

TEST(KeySchedule, StreamsAreBuiltFromTheLabelledMacs) {
    // Pins the derivation that the relay reproduces: label, server nonce,
    // client nonce, keyed with the carrier secret; counter starts at 1.
    std::mt19937 rng(33);
    const Bytes token = random_bytes(rng, 40);
    const Bytes sn = random_bytes(rng, 32), cn = random_bytes(rng, 16);
    const Digest secret = derive_carrier_secret(token);
    // The token is the key and the label the message. The labels are spelled out in this test, so
    // changing one in the code fails here instead of breaking the link to the relay.
    EXPECT_EQ(secret, hmac_sha256(token, {as_bytes("corvane-crw2-secret")}));

    // The whole 32-byte MAC becomes the key, and the first 12 bytes of a second MAC under another
    // label become the nonce. 200 bytes are three blocks and a part of a fourth.
    auto expected = [&](std::string_view key_label, std::string_view nonce_label) {
        const Digest key = hmac_sha256(secret, {as_bytes(key_label), ByteView(sn), ByteView(cn)});
        const Digest n = hmac_sha256(secret, {as_bytes(nonce_label), ByteView(sn), ByteView(cn)});
        std::array<uint8_t, 12> nonce;
        std::copy_n(n.begin(), 12, nonce.begin());
        return reference_keystream(key, nonce, 1, 200);
    };
    const Bytes c2s = expected("c2s-key", "c2s-nonce"), s2c = expected("s2c-key", "s2c-nonce");
    // If both directions had the same stream, the four checks below could not notice `send` and
    // `recv` being swapped.
    ASSERT_NE(c2s, s2c);

    // Takes the stream by reference and moves it on by 200 bytes, so it can be called just once
    // for each stream here.
    auto keystream = [](ChaCha20Stream& s) {
        Bytes b(200, 0);
        s.apply_keystream(b);
        return b;
    };
    CipherPair client = derive_carrier_ciphers(secret, sn, cn, false);
    CipherPair server = derive_carrier_ciphers(secret, sn, cn, true);
    EXPECT_EQ(keystream(client.send), c2s);
    EXPECT_EQ(keystream(client.recv), s2c);
    EXPECT_EQ(keystream(server.send), s2c);
    EXPECT_EQ(keystream(server.recv), c2s);
}

TEST(KeySchedule, EmptyTokenGivesAUsableDistinctSecret) {
    const Digest empty = derive_carrier_secret({});
    EXPECT_EQ(empty, hmac_sha256(Bytes(64, 0), {as_bytes(kCarrierKeyLabel)}));  // zero-padded key
    EXPECT_NE(empty, derive_carrier_secret(as_bytes("a")));
    // An empty token must still go through the MAC and not come back as a zeroed Digest.
    EXPECT_NE(empty, Digest{});
}

}  // namespace
}  // namespace corvane::core
