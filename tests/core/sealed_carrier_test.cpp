// The sealed carrier ("CRW4"): its hello, key schedule and frame records. The first test is
// also the source of the test vectors in docs/protocol.md.
#include <gtest/gtest.h>

#include <random>

#include "core/crypto/key_schedule.h"
#include "core/protocol/frame_cipher.h"
#include "core/protocol/sealed_hello.h"
#include "core/protocol/token_credentials.h"
#include "support/hex.h"

namespace corvane::core {
namespace {

using testing::hex;
using testing::to_hex;

// The inputs of the documented vectors: the ephemeral private keys are RFC 7748's.
struct VectorInputs {
    std::string token = "corvane-example-token";
    SessionId session = testing::hex_array<16>("000102030405060708090a0b0c0d0e0f");
    X25519Key server_private = testing::hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    X25519Key client_private = testing::hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
};

struct Opened {
    Bytes hello;
    SealedKeys client_keys;
    SealedKeys relay_keys;
};

Opened open_carrier(const VectorInputs& in) {
    const CarrierCredentials c = carrier_credentials(as_bytes(in.token));
    const KeyShare server_share = x25519_public(in.server_private);
    const KeyShare client_share = x25519_public(in.client_private);
    Opened o;
    o.hello = build_sealed_hello(c.secret, c.token_id, in.session, server_share, client_share);
    o.client_keys = *derive_sealed_keys(c.secret, in.client_private, server_share, server_share, o.hello);
    o.relay_keys = *derive_sealed_keys(c.secret, in.server_private, client_share, server_share, o.hello);
    return o;
}

TEST(SealedCarrier, DocumentedVectors) {
    const VectorInputs in;
    const CarrierCredentials c = carrier_credentials(as_bytes(in.token));
    const Opened o = open_carrier(in);
    // Both ends agree.
    EXPECT_EQ(o.client_keys.c2s, o.relay_keys.c2s);
    EXPECT_EQ(o.client_keys.s2c, o.relay_keys.s2c);
    EXPECT_NE(o.client_keys.c2s, o.client_keys.s2c);

    // The relay's first frames on a carrier that starts a session, and the client's first.
    FrameSealer relay(o.relay_keys.s2c);
    Bytes relay_first;
    relay.seal_into(Frame::new_session(4096), relay_first);
    relay.seal_into(Frame::window(0, 1u << 20), relay_first);
    FrameSealer client(o.client_keys.c2s);
    Bytes client_first;
    client.seal_into(Frame::window(0, 4u << 20), client_first);

    const std::pair<const char*, std::string> got[] = {
        {"secret", to_hex(c.secret)},
        {"token_id", to_hex(c.token_id)},
        {"server_share", to_hex(x25519_public(in.server_private))},
        {"hello", to_hex(o.hello)},
        {"c2s", to_hex(o.client_keys.c2s)},
        {"s2c", to_hex(o.client_keys.s2c)},
        {"relay_first", to_hex(relay_first)},
        {"client_first", to_hex(client_first)},
    };
    const std::pair<const char*, std::string> want[] = {
        {"secret", "b5ef1e0104e472c4f1773d92ab7ecee4d4d2827e06d4c13eef7ea237a2c6c1b8"},
        {"token_id", "c824a71788881b3790143e97c09535057431d27b723fadc77a5b1c9e00daa9de"},
        {"server_share", "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"hello", "43525734c824a71788881b3790143e97c09535057431d27b723fadc77a5b1c9e00daa9de000102030405060708090a0b0c0d0e0f8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a1d8fde92c04b9220c80f52984db1982a48f69107e4817d34699bfcf903be7b25"},
        {"c2s", "18ba42ae7444d2c266e134e47067afcf0dc351a002a76534bd94bc94cc2e4201"},
        {"s2c", "b7fba58e31f39ae5eaddfc820c34dc8019838e18ce48b78dcc2c1ea28254b40e"},
        {"relay_first", "00b0da807a563b682ae707c13dbc802a7f6080c3297f1b98d4489ecb6b9cb844efc566b5fb1c1927a08bffa60eed59fe17da4d60519be257bcf3f80dac9768909d028945c5324ed0ff1585c088bd2dd12fc10e67a642"},
        {"client_first", "61d318afc3b0bf8e77390184e0c940e85d8bf0cf9567d76431080739ff61577f508b4f0b7fe32613671b64"},
    };
    for (size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i].second, want[i].second) << got[i].first;

    FrameOpener at_client(o.client_keys.s2c);
    OpenedFrames frames = open_frames(at_client, relay_first);
    ASSERT_FALSE(frames.failed);
    ASSERT_EQ(frames.frames.size(), 2u);
    EXPECT_EQ(frames.frames[0].kind, kNewSession);
    EXPECT_EQ(frames.frames[1].kind, kWindow);
}

// Keys come from the X25519 result as well as the secret: new shares, new keys, even with the
// same token and session; and with the token alone (no private key) a recording stays shut.
TEST(SealedCarrier, KeysChangeWithTheEphemeralShares) {
    VectorInputs in;
    const Opened first = open_carrier(in);
    in.client_private[5] ^= 0x40;
    const Opened other_client = open_carrier(in);
    in = VectorInputs{};
    in.server_private[9] ^= 0x01;
    const Opened other_relay = open_carrier(in);
    for (const Opened* o : {&other_client, &other_relay}) {
        EXPECT_NE(o->client_keys.c2s, first.client_keys.c2s);
        EXPECT_NE(o->client_keys.s2c, first.client_keys.s2c);
        EXPECT_EQ(o->client_keys.c2s, o->relay_keys.c2s);
    }

    // What a token thief can compute from a recording: the secret and both public shares.
    in = VectorInputs{};
    const CarrierCredentials c = carrier_credentials(as_bytes(in.token));
    FrameSealer relay(first.relay_keys.s2c);
    Bytes wire;
    relay.seal_into(Frame::window(0, 1u << 20), wire);
    const KeyShare server_share = x25519_public(in.server_private);
    const KeyShare client_share = x25519_public(in.client_private);
    for (const X25519Key& guess : {X25519Key{}, server_share, client_share}) {
        FrameOpener thief(derive_sealed_keys(c.secret, guess, server_share, first.hello).s2c);
        EXPECT_TRUE(open_frames(thief, wire).failed);
    }
}

TEST(SealedHello, ParsesAtEveryPrefixAndRefusesOtherMagic) {
    const Opened o = open_carrier(VectorInputs{});
    for (size_t n = 0; n < kSealedHelloLen; ++n)
        EXPECT_EQ(parse_sealed_hello(ByteView(o.hello.data(), n)).status, SealedHelloParse::NeedMore) << n;
    Bytes longer = o.hello;
    longer.push_back(0x99);
    const SealedHelloParse done = parse_sealed_hello(longer);
    ASSERT_EQ(done.status, SealedHelloParse::Done);
    EXPECT_EQ(done.consumed, kSealedHelloLen);
    EXPECT_EQ(done.hello.session_id, VectorInputs{}.session);
    EXPECT_EQ(done.hello.client_share, x25519_public(VectorInputs{}.client_private));
    for (std::string_view magic : {"CRW3", "CRW5", "GET ", "xRW4"}) {
        Bytes bad = o.hello;
        std::copy(magic.begin(), magic.end(), bad.begin());
        EXPECT_EQ(parse_sealed_hello(bad).status, SealedHelloParse::Bad) << magic;
    }
}

// The relay's check: any changed byte, or the hello of another carrier (another server share).
TEST(SealedHello, MacBindsEveryByteAndTheServerShare) {
    const VectorInputs in;
    const CarrierCredentials c = carrier_credentials(as_bytes(in.token));
    const Opened o = open_carrier(in);
    const KeyShare server_share = x25519_public(in.server_private);
    EXPECT_TRUE(sealed_hello_mac_ok(c.secret, server_share, o.hello));
    for (size_t i = 4; i < o.hello.size(); ++i) {
        Bytes bad = o.hello;
        bad[i] ^= 0x20;
        EXPECT_FALSE(sealed_hello_mac_ok(c.secret, server_share, bad)) << i;
    }
    KeyShare other = server_share;
    other[0] ^= 1;
    EXPECT_FALSE(sealed_hello_mac_ok(c.secret, other, o.hello));
    EXPECT_FALSE(sealed_hello_mac_ok(carrier_credentials(as_bytes("another")).secret, server_share, o.hello));
}

std::vector<Frame> sample_frames() {
    std::mt19937 rng(3);
    Bytes big(16004);
    for (auto& b : big) b = uint8_t(rng());
    return {Frame::open(1, "example.com", 443, true), Frame::data_raw(1, 0, big), Frame::fin(1, 1),
            Frame::reset(2),  // no payload: no payload record
            Frame::window(1, 65536), Frame::data_raw(1, 1, ByteView(big).first(3))};
}

struct Sealed {
    Bytes wire;
    std::vector<size_t> frame_ends;  // wire offset after each frame
};

Sealed seal(const AeadKey& key, const std::vector<Frame>& frames) {
    FrameSealer s(key);
    Sealed out;
    for (const Frame& f : frames) {
        s.seal_into(f, out.wire);
        out.frame_ends.push_back(out.wire.size());
    }
    return out;
}

bool same_frame(const Frame& a, const Frame& b) {
    return a.kind == b.kind && a.stream_id == b.stream_id && a.payload == b.payload;
}

// The reader hands out a prefix of what was sent, exactly, and then stops: for each fault
// the table says how many frames get through.
TEST(FrameCipher, EveryFaultStopsTheReaderBeforeAnythingAltered) {
    const AeadKey key = testing::hex_array<32>("0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000");
    const std::vector<Frame> frames = sample_frames();
    const Sealed s = seal(key, frames);
    ASSERT_EQ(s.wire.size(), s.frame_ends.back());
    EXPECT_EQ(s.frame_ends[3] - s.frame_ends[2], kSealedHeaderLen);  // RESET: header record alone

    auto check = [&](const Bytes& wire, size_t frames_through, bool failed, const std::string& what) {
        FrameOpener o(key);
        OpenedFrames got = open_frames(o, wire);
        EXPECT_EQ(got.failed, failed) << what;
        ASSERT_EQ(got.frames.size(), frames_through) << what;
        for (size_t i = 0; i < frames_through; ++i) EXPECT_TRUE(same_frame(got.frames[i], frames[i])) << what;
    };
    check(s.wire, frames.size(), false, "untouched");

    // One flipped bit in every byte: the frame holding it is the first not delivered.
    for (size_t at = 0; at < s.wire.size(); at += (at > 200 && at < s.wire.size() - 200) ? 97 : 1) {
        Bytes bad = s.wire;
        bad[at] ^= uint8_t(1 << (at % 8));
        const size_t frame = size_t(std::upper_bound(s.frame_ends.begin(), s.frame_ends.end(), at) -
                                    s.frame_ends.begin());
        check(bad, frame, true, "bit flipped at " + std::to_string(at));
    }
    auto cut = [&](size_t from, size_t to) {
        Bytes w(s.wire.begin(), s.wire.begin() + ptrdiff_t(from));
        w.insert(w.end(), s.wire.begin() + ptrdiff_t(to), s.wire.end());
        return w;
    };
    // A frame dropped, duplicated, or two swapped: the reader stops where the order broke.
    check(cut(s.frame_ends[0], s.frame_ends[1]), 1, true, "frame 1 dropped");
    Bytes dup = s.wire;
    dup.insert(dup.begin() + ptrdiff_t(s.frame_ends[2]), s.wire.begin() + ptrdiff_t(s.frame_ends[1]),
               s.wire.begin() + ptrdiff_t(s.frame_ends[2]));
    check(dup, 3, true, "frame 2 duplicated");
    Bytes swapped(s.wire.begin(), s.wire.begin() + ptrdiff_t(s.frame_ends[1]));
    swapped.insert(swapped.end(), s.wire.begin() + ptrdiff_t(s.frame_ends[2]), s.wire.begin() + ptrdiff_t(s.frame_ends[3]));
    swapped.insert(swapped.end(), s.wire.begin() + ptrdiff_t(s.frame_ends[1]), s.wire.begin() + ptrdiff_t(s.frame_ends[2]));
    check(swapped, 2, true, "frames 2 and 3 swapped");
    // Cut anywhere: whole frames before the cut, then the reader waits for more.
    for (size_t n : {size_t(0), size_t(1), kSealedHeaderLen, s.frame_ends[0] + 5, s.frame_ends[1] - 1})
        check(Bytes(s.wire.begin(), s.wire.begin() + ptrdiff_t(n)),
              size_t(std::upper_bound(s.frame_ends.begin(), s.frame_ends.end(), n) - s.frame_ends.begin()), false,
              "cut at " + std::to_string(n));
    // A reader given the rest later goes on from the cut frame, as a socket reader does.
    for (size_t n : {kSealedHeaderLen - 1, kSealedHeaderLen, s.frame_ends[0] + 5, s.frame_ends[2] + kSealedHeaderLen}) {
        FrameOpener o(key);
        const OpenedFrames head = open_frames(o, ByteView(s.wire.data(), n));
        const OpenedFrames tail = open_frames(o, ByteView(s.wire).subspan(head.consumed));
        EXPECT_FALSE(tail.failed) << n;
        EXPECT_EQ(head.frames.size() + tail.frames.size(), frames.size()) << n;
    }
    // Another carrier's bytes (other key) spliced in after frame 0.
    const Sealed other = seal(testing::hex_array<32>("aa"), frames);
    Bytes spliced(s.wire.begin(), s.wire.begin() + ptrdiff_t(s.frame_ends[0]));
    spliced.insert(spliced.end(), other.wire.begin() + ptrdiff_t(other.frame_ends[0]), other.wire.end());
    check(spliced, 1, true, "spliced");
}

// The writer's gathered form (payload sealed where it lies, tag beside the next header) is the
// same wire as seal_into.
TEST(FrameCipher, SealingInPlaceGivesTheSameWire) {
    const AeadKey key = testing::hex_array<32>("11");
    const std::vector<Frame> frames = sample_frames();
    const Sealed s = seal(key, frames);
    FrameSealer sealer(key);
    Bytes wire;
    for (Frame f : frames) {
        sealer.seal_header_into(f, wire);
        Bytes tag;
        sealer.seal_payload_in_place(f.payload, tag);
        wire.insert(wire.end(), f.payload.begin(), f.payload.end());
        wire.insert(wire.end(), tag.begin(), tag.end());
        EXPECT_EQ(sealer.wire_size(f.payload.size()), f.payload.size() + (f.payload.empty() ? 23u : 39u));
    }
    EXPECT_EQ(wire, s.wire);
}

TEST(FrameCipher, RecordNoncesCountUpBigEndian) {
    EXPECT_EQ(to_hex(record_nonce(0)), "000000000000000000000000");
    EXPECT_EQ(to_hex(record_nonce(1)), "000000000000000000000001");
    EXPECT_EQ(to_hex(record_nonce(0x0102030405060708)), "000000000102030405060708");
}

}  // namespace
}  // namespace corvane::core
