/*
 * Checks the frame format, the choice between raw and deflated data, frame encryption and the
 * client hello, using fixed inputs and seeded random data so that each run sees the same bytes.
 * Frames are built by the factory functions, turned into a 7-byte header plus payload, and read
 * back through the parsers, so both directions are held to the same layout. Literal byte arrays
 * pin the format itself, because a round trip alone would still pass if encoder and parser changed
 * together. The encryption test depends on order: sender and receiver each advance one keystream
 * and must consume the same number of bytes per frame. The hello tests rebuild the message by hand
 * from its inputs and then parse it at many prefix lengths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/crypto/chacha20.h"
#include "core/crypto/hmac.h"
#include "core/crypto/key_schedule.h"
#include "core/protocol/frame.h"
#include "core/protocol/hello.h"

namespace corvane::core {
namespace {

// The encoder appends to its argument, so starting from an empty buffer leaves exactly one frame's
// unencrypted bytes.
Bytes plain(const Frame& f) {
    Bytes out;
    f.encode_plain_into(out);
    return out;
}

// The generator is taken by reference, so successive calls continue its sequence and give
// different bytes; the same seed and call order reproduce them.
Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// ---------------------------------------------------------------- exact wire bytes

TEST(FrameWire, ExactBytes) {
    // Byte by byte: kind 0x04, stream id 7 in four bytes, payload length 4 in two bytes, then the
    // announced count 3 in four bytes.
    EXPECT_EQ(plain(Frame::fin(7, 3)),
              (Bytes{0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03}));

    // A stream that sent nothing announces the count 0.
    EXPECT_EQ(Frame::fin(9, 0).payload, (Bytes{0, 0, 0, 0}));

    // A ping belongs to no stream, so its id field is zero, and its 8-byte value is sent highest
    // byte first.
    Bytes ping = plain(Frame::ping(0x0102030405060708ull));
    EXPECT_EQ(ping, (Bytes{0x06, 0, 0, 0, 0, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}));

    // The open payload is the host, a 0x00 separator, the port in two bytes (443 = 0x01BB) and one
    // flag byte. The host has no length prefix, so the parser relies on the separator to find its
    // end.
    Frame open = Frame::open(5, "a", 443, true);
    EXPECT_EQ(open.kind, kOpen);
    EXPECT_EQ(open.payload, (Bytes{0x61, 0x00, 0x01, 0xBB, 0x01}));
    EXPECT_EQ(Frame::open(5, "a", 443, false).payload.back(), 0x00);

    // Even with no payload the two length bytes are sent as zero, because a reader takes a full
    // 7-byte header before it knows the kind.
    Bytes reset = plain(Frame::reset(0xA1B2C3D4));
    EXPECT_EQ(reset, (Bytes{0x05, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00}));

    // Stream id and length are big-endian.
    Bytes data = plain(Frame::data_raw(0x01020304, 0x0A0B0C0D, as_bytes("xy")));
    // The length field counts the sequence number as well as the data: 4 + 2 = 6.
    EXPECT_EQ(data, (Bytes{0x02, 1, 2, 3, 4, 0x00, 0x06, 0x0A, 0x0B, 0x0C, 0x0D, 'x', 'y'}));
}

TEST(FrameWire, HeaderParsesBack) {
    // 300 data bytes plus the 4-byte sequence number give 304 = 0x0130, so both length bytes are
    // nonzero and swapping them would show. The stream id has its top bit set, which exposes any
    // sign extension while parsing.
    Bytes wire = plain(Frame::data_raw(0xFEDCBA98, 1, Bytes(300, 0x55)));
    FrameHeader h = parse_frame_header(wire.data());
    EXPECT_EQ(h.kind, kData);
    EXPECT_EQ(h.stream_id, 0xFEDCBA98u);
    EXPECT_EQ(h.length, 304);
}

TEST(FrameWire, OpenPayloadRoundTrip) {
    // The 300-character host is longer than one byte could count, and "::1" shows that colons
    // within a host don't confuse the parser.
    for (const std::string& host : std::vector<std::string>{"a", "example.com", "::1", "192.0.2.7", std::string(300, 'h')}) {
        Frame f = Frame::open(1, host, 8443, true);
        // The four extra bytes are the separator, two for the port and one for the flag.
        EXPECT_EQ(f.payload.size(), host.size() + 4);
        auto t = parse_open_payload(f.payload);
        ASSERT_TRUE(t) << host;
        EXPECT_EQ(t->host, host);
        EXPECT_EQ(t->port, 8443);
        EXPECT_TRUE(t->stripe);
    }
    // The separator is present here, but one byte follows it where port and flag need three.
    EXPECT_FALSE(parse_open_payload(Bytes{0x00, 0x01}));
    EXPECT_FALSE(parse_open_payload(Bytes{'a', 'b', 0x01, 0xBB, 0x01}));  // no 0x00 separator
}

// ---------------------------------------------------------------- adaptive compression

TEST(DataAdaptive, ChoosesKindBySizeAndGain) {
    // One generator feeds the random cases in the order they are listed, so reordering or
    // inserting a random case changes the bytes of the later ones.
    std::mt19937 rng(7);
    struct Case {
        const char* name;
        Bytes data;
        bool compress;
        uint8_t kind;
    } cases[] = {
        {"127 compressible bytes stay raw", Bytes(127, 'a'), true, kData},
        {"128 compressible bytes deflate", Bytes(128, 'a'), true, kDataDeflate},
        {"flag off never deflates", Bytes(10000, 0), false, kData},
        {"empty chunk", Bytes{}, true, kData},
        {"random 128", random_bytes(rng, 128), true, kData},
        {"random 4096", random_bytes(rng, 4096), true, kData},
        {"random 16000", random_bytes(rng, 16000), true, kData},
        {"zeros 16000", Bytes(16000, 0), true, kDataDeflate},
    };
    for (const Case& c : cases) {
        // Deflating needs the flag, at least 128 bytes and enough gain. The 127-byte case would
        // shrink well but is under the size floor, while the random chunks pass the floor and fail
        // on gain.
        Frame f = Frame::data_adaptive(3, 11, c.data, c.compress);
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.stream_id, 3u) << c.name;
        if (c.kind == kData) {
            // Only the raw size is predicted; a deflated size depends on the zlib build, so those
            // cases are checked by decoding instead.
            EXPECT_EQ(f.payload.size(), c.data.size() + 4) << c.name;
        }
        auto d = decode_seq_data(f);
        ASSERT_TRUE(d) << c.name;
        EXPECT_EQ(d->seq, 11u) << c.name;
        EXPECT_EQ(d->data, c.data) << c.name;

        // Built in the buffer the chunk was read into, past room for the seq and with bytes
        // beyond the chunk that must not go out, the frame is the same.
        Bytes read_buf(4 + c.data.size() + 16, 0xEE);
        // The first four bytes stay free for the sequence number. The chunk length is passed
        // separately because the buffer's own size also includes the 16 filler bytes.
        std::copy(c.data.begin(), c.data.end(), read_buf.begin() + 4);
        Frame in_place = Frame::data_adaptive_in_place(3, 11, std::move(read_buf), c.data.size(), c.compress);
        EXPECT_EQ(in_place.kind, f.kind) << c.name;
        EXPECT_EQ(in_place.stream_id, 3u) << c.name;
        EXPECT_EQ(in_place.payload, f.payload) << c.name;
    }
}

// Random head + zero tail gives a compressed size that moves with the head's length, which
// lets us find inputs of a fixed length on either side of the 12-byte gain rule.
std::optional<Bytes> find_chunk_compressing_to(size_t len, size_t target) {
    for (uint32_t seed = 1; seed < 64; ++seed) {
        for (size_t head = 100; head <= len; ++head) {
            // Reseeding for every head length means a longer head only extends the previous one,
            // so the compressed size moves in small steps and is likely to hit the target.
            std::mt19937 rng(seed);
            Bytes data = random_bytes(rng, head);
            data.resize(len, 0);
            Bytes z;
            if (deflate_level1(data, z) && z.size() == target) return data;
        }
    }
    return std::nullopt;
}

TEST(DataAdaptive, GainBoundaryAt12Bytes) {
    // For 200 bytes, 187 saves 13 and is deflated, while 188 saves exactly 12 and stays raw: the
    // gain has to exceed 12. The payloads are then 187 + 4 = 191 and 200 + 4 = 204 bytes.
    auto at187 = find_chunk_compressing_to(200, 187);
    auto at188 = find_chunk_compressing_to(200, 188);
    ASSERT_TRUE(at187 && at188) << "could not construct boundary inputs";

    Frame deflated = Frame::data_adaptive(1, 0, *at187, true);
    EXPECT_EQ(deflated.kind, kDataDeflate);
    EXPECT_EQ(deflated.payload.size(), 191u);
    EXPECT_EQ(decode_seq_data(deflated)->data, *at187);

    Frame raw = Frame::data_adaptive(1, 0, *at188, true);
    EXPECT_EQ(raw.kind, kData);
    EXPECT_EQ(raw.payload.size(), 204u);
}

TEST(DataAdaptive, DeflatedPayloadIsZlibFormat) {
    Frame f = Frame::data_adaptive(1, 0, Bytes(1000, 'z'), true);
    // This must be fatal: the checks below index past the 4-byte sequence number into what they
    // take to be a zlib header.
    ASSERT_EQ(f.kind, kDataDeflate);
    // zlib header: CM = 8 (deflate), header checksum divisible by 31.
    EXPECT_EQ(f.payload[4] & 0x0F, 8);
    EXPECT_EQ(((f.payload[4] << 8) | f.payload[5]) % 31, 0);
}

TEST(DecodeSeqData, Errors) {
    struct Case {
        const char* name;
        Frame frame;
        std::optional<std::string_view> error;
        // Read only for cases without an error, so the failing rows leave these at their defaults.
        // In the 4-byte row, 0, 0, 1, 2 decodes to 1 * 256 + 2 = 258.
        uint32_t seq = 0;
        size_t data_len = 0;
    } cases[] = {
        {"3-byte data payload", Frame{kData, 1, Bytes{0, 0, 1}}, kErrMissingSeq},
        {"empty deflate payload", Frame{kDataDeflate, 1, Bytes{}}, kErrMissingSeq},
        {"4-byte data payload", Frame{kData, 1, Bytes{0, 0, 1, 2}}, std::nullopt, 258, 0},
        {"corrupt deflate", Frame{kDataDeflate, 1, Bytes{0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF}}, kErrCorruptDeflate},
        {"deflate with nothing after seq", Frame{kDataDeflate, 1, Bytes{0, 0, 0, 1}}, kErrCorruptDeflate},
        {"other kind gives seq only", Frame{kFin, 1, Bytes{0, 0, 0, 9, 1, 2}}, std::nullopt, 9, 0},
    };
    for (const Case& c : cases) {
        auto r = decode_seq_data(c.frame);
        if (c.error) {
            // Fatal, because the next line reads the error, which exists only when decoding
            // failed.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, *c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->seq, c.seq) << c.name;
            // A kind that carries no data yields an empty result even when bytes follow the
            // number, as the trailing 1, 2 in the last row show.
            EXPECT_EQ(r->data.size(), c.data_len) << c.name;
        }
    }
}

TEST(DecodeSeqData, TruncatedDeflateStreamIsCorrupt) {
    Frame f = Frame::data_adaptive(1, 0, Bytes(5000, 'q'), true);
    ASSERT_EQ(f.kind, kDataDeflate);
    // Every cut short of the Adler-32 trailer's end must fail, never yield partial data.
    for (size_t keep = 4; keep < f.payload.size(); ++keep) {
        Frame cut{kDataDeflate, 1, Bytes(f.payload.begin(), f.payload.begin() + keep)};
        auto r = decode_seq_data(cut);
        ASSERT_FALSE(r) << "kept " << keep;
        EXPECT_EQ(r.error().message, kErrCorruptDeflate);
    }
}

TEST(DecodeSeqData, LargestChunkRoundTrips) {
    std::mt19937 rng(3);
    Bytes big(kMaxDataChunk);
    // One byte in seven is random and the rest repeat, so the chunk still compresses enough to be
    // deflated without being trivial.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i % 7 == 0 ? rng() : 'x');
    Frame f = Frame::data_adaptive(1, 0xFFFFFFFF, big, true);
    EXPECT_EQ(f.kind, kDataDeflate);
    auto d = decode_seq_data(f);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->seq, 0xFFFFFFFFu);
    EXPECT_EQ(d->data, big);

    Frame raw = Frame::data_adaptive(1, 0, big, false);
    // A full chunk plus its sequence number fills the payload limit exactly: 65531 + 4 = 65535,
    // the largest value the 16-bit length field at offset 5 can hold.
    EXPECT_EQ(raw.payload.size(), kMaxFramePayload);
    EXPECT_EQ(get_u16(plain(raw).data() + 5), 65535);
}

// ---------------------------------------------------------------- encryption

TEST(FrameCrypt, BatchedFramesDecryptInStep) {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 12> nonce{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 3 + 1);
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = uint8_t(0xA0 + i);
    // Both ends start from the same key and nonce, then keep their own position in the keystream
    // across frames.
    ChaCha20Stream send(key, nonce), recv(key, nonce);

    std::vector<Frame> frames = {
        Frame::data_adaptive(7, 0, Bytes(500, 'k'), true),
        Frame::reset(7),  // zero-length payload: no keystream for a payload
        Frame::fin(7, 1),
        Frame::ping(123456789),
    };
    Bytes buf = {0xEE, 0xEE};  // earlier contents are left alone
    // The same stream object encrypts every frame in turn, so the frames can only be decrypted in
    // this order.
    for (const Frame& f : frames) f.encode_into(send, buf);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(buf[1], 0xEE);

    Bytes expected_plain;
    for (const Frame& f : frames) f.encode_plain_into(expected_plain);
    EXPECT_NE(Bytes(buf.begin() + 2, buf.end()), expected_plain);

    // Read back the way a receiver does: 7-byte header, then exactly its payload.
    size_t pos = 2;
    for (const Frame& want : frames) {
        ASSERT_LE(pos + kFrameHeaderLen, buf.size());
        // The header has to be decrypted first, since it holds the length that says how much more
        // keystream to use. Consuming one byte too many or too few here would garble every later
        // frame.
        recv.apply_keystream(buf.data() + pos, kFrameHeaderLen);
        FrameHeader h = parse_frame_header(buf.data() + pos);
        pos += kFrameHeaderLen;
        if (h.length) recv.apply_keystream(buf.data() + pos, h.length);
        Frame got{h.kind, h.stream_id, Bytes(buf.begin() + pos, buf.begin() + pos + h.length)};
        pos += h.length;
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.stream_id, want.stream_id);
        EXPECT_EQ(got.payload, want.payload);
    }
    // Ending exactly at the buffer's end shows that the encoder added nothing beyond headers and
    // payloads.
    EXPECT_EQ(pos, buf.size());
}

// ---------------------------------------------------------------- client hello

struct HelloInputs {
    Digest secret;
    SessionId session{};
    ServerNonce server{};
    ClientNonce client{};
    HelloInputs() {
        // The fields below start at 0x10, 0x80 and 0x40, so their values don't overlap and a
        // swapped or shifted field shows up as a mismatch.
        secret = derive_carrier_secret(as_bytes("tok"));
        for (size_t i = 0; i < session.size(); ++i) session[i] = uint8_t(0x10 + i);
        for (size_t i = 0; i < server.size(); ++i) server[i] = uint8_t(0x80 + i);
        for (size_t i = 0; i < client.size(); ++i) client[i] = uint8_t(0x40 + i);
    }
};

TEST(ClientHello, LayoutNamesTheTokenByItsIdentifier) {
    HelloInputs in;
    // Offsets in the hello: magic at 0, token id at 4, session at 36, client nonce at 52 and mac
    // at 68, which with its 32 bytes ends at 100.
    Bytes h = build_client_hello(in.secret, in.session, in.server, in.client);
    ASSERT_EQ(h.size(), kHelloLen);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "CRW3");
    // token_id = HMAC(secret, label)
    Digest id = hmac_sha256(ByteView(in.secret), {as_bytes("corvane-crw3-token-id")});
    EXPECT_TRUE(std::equal(id.begin(), id.end(), h.begin() + 4));
    EXPECT_TRUE(std::equal(in.session.begin(), in.session.end(), h.begin() + 36));
    EXPECT_TRUE(std::equal(in.client.begin(), in.client.end(), h.begin() + 52));

    // mac = HMAC(secret, "CRW3" | server nonce | token id | session | client nonce)
    Bytes msg(kHelloMagic.begin(), kHelloMagic.end());
    // The order of these appends matters. The server nonce comes right after the magic in the mac
    // input although the hello itself doesn't carry it.
    msg.insert(msg.end(), in.server.begin(), in.server.end());
    msg.insert(msg.end(), id.begin(), id.end());
    msg.insert(msg.end(), in.session.begin(), in.session.end());
    msg.insert(msg.end(), in.client.begin(), in.client.end());
    Digest want = hmac_sha256(ByteView(in.secret), {ByteView(msg)});
    EXPECT_TRUE(std::equal(want.begin(), want.end(), h.begin() + 68));

    // The server nonce is not on the wire but changes the mac.
    ServerNonce other = in.server;
    other[31] ^= 1;
    Bytes h2 = build_client_hello(in.secret, in.session, other, in.client);
    // Everything before the final 32 bytes must match, which confines the effect of the changed
    // nonce to the mac.
    EXPECT_TRUE(std::equal(h.begin(), h.end() - 32, h2.begin()));
    EXPECT_FALSE(std::equal(h.end() - 32, h.end(), h2.end() - 32));
}

TEST(ClientHello, NoTokenBytesOnTheWireWhateverTheToken) {
    HelloInputs in;
    // Lengths 3, 300 and 70000 go past what one and two bytes can count, yet the hello keeps its
    // fixed size because only values derived from the token enter it.
    for (std::string token : {std::string("tok"), std::string(300, 'T'), std::string(70000, 'z')}) {
        Digest secret = derive_carrier_secret(as_bytes(token));
        Bytes h = build_client_hello(secret, in.session, in.server, in.client);
        EXPECT_EQ(h.size(), kHelloLen);
        std::string wire(h.begin(), h.end());
        EXPECT_EQ(wire.find(token.substr(0, 3)), std::string::npos) << token.size();
        // Neither is the secret that every key comes from.
        EXPECT_EQ(wire.find(std::string(secret.begin(), secret.begin() + 8)), std::string::npos);
    }
    // Different tokens, different identifiers.
    EXPECT_NE(derive_token_id(derive_carrier_secret(as_bytes("a"))),
              derive_token_id(derive_carrier_secret(as_bytes("b"))));
}

TEST(ClientHello, ParseAtEverySplit) {
    HelloInputs in;
    Bytes hello = build_client_hello(in.secret, in.session, in.server, in.client);
    Bytes wire = hello;
    wire.insert(wire.end(), {0xAA, 0xBB, 0xCC});  // first encrypted frame bytes follow at once

    // Runs up to and including the full wire, so the last passes hand the parser one to three
    // bytes beyond the hello.
    for (size_t n = 0; n <= wire.size(); ++n) {
        HelloParse p = parse_client_hello(ByteView(wire.data(), n));
        if (n < hello.size()) {
            ASSERT_EQ(p.status, HelloParse::NeedMore) << "prefix " << n;
            continue;
        }
        ASSERT_EQ(p.status, HelloParse::Done) << "prefix " << n;
        // The count excludes the trailing bytes; a caller has to keep those and treat them as the
        // start of the frame stream.
        EXPECT_EQ(p.consumed, hello.size());
        EXPECT_EQ(p.hello.token_id, derive_token_id(in.secret));
        EXPECT_EQ(p.hello.session_id, in.session);
        EXPECT_EQ(p.hello.client_nonce, in.client);
        // Parsing does not verify the mac. The caller recomputes it with the server nonce it
        // holds, since the hello doesn't contain that nonce.
        EXPECT_TRUE(mac_equal(p.hello.mac, hello_mac(in.secret, p.hello.token_id, in.session, in.server, in.client)));
    }
}

TEST(ClientHello, WrongMagicIsRejectedAsSoonAsSeen) {
    HelloInputs in;
    Bytes hello = build_client_hello(in.secret, in.session, in.server, in.client);
    for (size_t at = 0; at < 4; ++at) {
        Bytes bad = hello;
        // Flipping this bit turns 'C' into 'c', so the magic is also shown to be case-sensitive.
        bad[at] ^= 0x20;
        // The shortest prefix tried just includes the wrong byte, so rejection can't wait for the
        // full magic. Lengths then go up one at a time to 10 and on through 40 and 70 to the
        // complete 100.
        for (size_t n = at + 1; n <= bad.size(); n += (n < 10 ? 1 : 30))
            EXPECT_EQ(parse_client_hello(ByteView(bad.data(), n)).status, HelloParse::Bad)
                << "byte " << at << " prefix " << n;
    }
}

TEST(ClientHello, MacEqual) {
    Digest a{}, b{};
    EXPECT_TRUE(mac_equal(a, b));
    // Changes a single bit in the first, an inner and the last byte, so a comparison that skipped
    // either end would be caught.
    for (size_t i : {size_t(0), size_t(17), size_t(31)}) {
        Digest c = a;
        c[i] = 0x80;
        EXPECT_FALSE(mac_equal(a, c)) << i;
    }
}

}  // namespace
}  // namespace corvane::core
