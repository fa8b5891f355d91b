// The carrier reader over a real loopback connection: frames come back whole and in order
// however the bytes are cut on the wire, bytes read before the reader existed are opened in
// step, and a carrier that ends mid-frame, fails a tag or outlives its keystream fails instead
// of hanging.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <thread>

#include "net/carrier_reader.h"

namespace corvane::net {
namespace {

using asio::ip::tcp;

const std::array<uint8_t, 32> kKey{1, 2, 3};
const std::array<uint8_t, 12> kNonce{9, 8, 7};

core::FrameOpener opener() { return core::FrameOpener(kKey); }

Bytes sealed(const std::vector<core::Frame>& frames) {
    core::FrameSealer send(kKey);
    Bytes out;
    for (const auto& f : frames) send.seal_into(f, out);
    return out;
}

std::vector<core::Frame> sample_frames() {
    Bytes big(65535);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
    std::vector<core::Frame> frames = {core::Frame::ping(12345), core::Frame::data_raw(1, 0, as_bytes("hello")),
                                       core::Frame{core::kData, 7, big}, core::Frame::reset(3)};
    for (uint32_t i = 0; i < 50; ++i) frames.push_back(core::Frame::window(i, i * 1000));
    frames.push_back(core::Frame{core::kData, 8, big});
    return frames;
}

struct Outcome {
    std::vector<core::Frame> frames;
    std::optional<Error> error;
    bool stuck = false;
};

// Sends `wire` in pieces of the given sizes (round-robin) and closes; the reader is handed the
// first `early` bytes as if the handshake had read them.
Outcome read_all(const Bytes& wire, std::vector<size_t> pieces, size_t early, CarrierReader::Options options = {},
                 core::FrameOpener open = opener()) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);

    std::thread writer([&] {
        size_t off = early;
        for (size_t i = 0; off < wire.size(); ++i) {
            size_t n = std::min(pieces[i % pieces.size()], wire.size() - off);
            asio::write(client, asio::buffer(wire.data() + off, n));
            off += n;
        }
        client.shutdown(tcp::socket::shutdown_send);
    });
    Outcome out;
    auto run = [&]() -> asio::awaitable<void> {
        CarrierReader reader(server, open, options, Bytes(wire.begin(), wire.begin() + ptrdiff_t(early)));
        while (true) {
            auto f = co_await reader.read_frame();
            if (!f) {
                out.error = f.error();
                out.stuck = reader.stuck_mid_frame(std::chrono::nanoseconds(0));
                co_return;
            }
            out.frames.push_back(std::move(f.value()));
        }
    };
    auto done = asio::co_spawn(io, run(), asio::use_future);
    io.run();
    writer.join();
    done.get();
    return out;
}

void expect_same(const std::vector<core::Frame>& got, const std::vector<core::Frame>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << i;
        EXPECT_EQ(got[i].stream_id, want[i].stream_id) << i;
        EXPECT_EQ(got[i].payload, want[i].payload) << i;
    }
}

TEST(CarrierReader, FramesSurviveAnyCutOfTheWire) {
    const auto frames = sample_frames();
    const Bytes wire = sealed(frames);
    struct Case {
        std::vector<size_t> pieces;
        size_t early;
        size_t buffer;
    };
    const Case cases[] = {
        {{1 << 20}, 0, 128 * 1024},
        {{1, 2, 3, 5, 8, 13}, 0, 128 * 1024},  // headers and payloads split everywhere
        {{23}, 0, 128 * 1024},                 // exactly one header record per read
        {{4096}, 0, 1024},                     // a buffer smaller than one frame grows
        {{70000, 1}, 0, 256 * 1024},
        {{1000}, 40, 128 * 1024},              // early bytes end inside the first payload
        {{1000}, 23, 128 * 1024},              // early bytes are exactly one header record
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("piece " + std::to_string(c.pieces[0]) + " early " + std::to_string(c.early));
        size_t counted = 0;  // every wire byte is told once, early ones included
        Outcome out = read_all(wire, c.pieces, c.early,
                               {.buffer_bytes = c.buffer, .on_bytes_read = [&](size_t n) { counted += n; }});
        expect_same(out.frames, frames);
        EXPECT_EQ(counted, wire.size());
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->category, ErrorCategory::Io);  // end of stream
        EXPECT_FALSE(out.stuck);
    }
}

TEST(CarrierReader, EndMidFrameFailsAndShowsThePartialFrame) {
    const auto frames = sample_frames();
    Bytes wire = sealed(frames);
    wire.resize(wire.size() - 100);  // the last frame never completes
    Outcome out = read_all(wire, {3000}, 0);
    EXPECT_EQ(out.frames.size(), frames.size() - 1);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.stuck);
}

// One flipped bit anywhere: the frames before it, then an authentication error, never a
// frame that was changed.
TEST(CarrierReader, AFailedTagEndsTheReader) {
    const auto frames = sample_frames();
    const Bytes wire = sealed(frames);
    for (size_t at : {size_t(0), size_t(30), size_t(50), wire.size() / 2, wire.size() - 1}) {
        Bytes bad = wire;
        bad[at] ^= 0x04;
        Outcome out = read_all(bad, {999}, 0);
        ASSERT_TRUE(out.error) << at;
        EXPECT_EQ(out.error->category, ErrorCategory::Auth) << at;
        EXPECT_EQ(out.error->message, kErrFrameAuth) << at;
        ASSERT_LT(out.frames.size(), frames.size()) << at;
        expect_same(out.frames, std::vector<core::Frame>(frames.begin(), frames.begin() + ptrdiff_t(out.frames.size())));
    }
}

TEST(CarrierReader, StopsOnceTheKeystreamIsUsedUp) {
    const auto frames = sample_frames();
    // The keystream form, which a relay still admitting the old hello reads.
    core::ChaCha20Stream send(kKey, kNonce);
    Bytes wire;
    for (const auto& f : frames) f.encode_into(send, wire);
    Outcome out = read_all(wire, {1000}, 0, {.max_keystream_bytes = 70'000, .on_bytes_read = {}},
                           core::FrameOpener(core::ChaCha20Stream(kKey, kNonce)));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->category, ErrorCategory::Protocol);
    EXPECT_LT(out.frames.size(), frames.size());  // the last big frame lies past the limit
}

}  // namespace
}  // namespace corvane::net
