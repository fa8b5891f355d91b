// Batches of frames for one write: the gathered batch puts the same bytes on the wire as
// encoding every frame in a row (records sealed in wire order across headers, small payloads
// beside them, large payloads in place and their tags after them), cut into the same batches,
// sealed or in the old keystream form.
#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "net/frame_batch.h"

namespace corvane::net {
namespace {

const std::array<uint8_t, 32> kKey{4, 5, 6};
const std::array<uint8_t, 12> kNonce{1, 2, 3};

std::vector<core::Frame> mixed_frames() {
    std::mt19937 rng(7);
    auto data = [&](uint32_t stream, uint32_t seq, size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(rng());
        return core::Frame::data_raw(stream, seq, b);
    };
    std::vector<core::Frame> frames;
    for (uint32_t i = 0; i < 40; ++i) {
        frames.push_back(data(i, i, 16000));
        frames.push_back(core::Frame::window(i, 5000));
        frames.push_back(data(i, i + 1, i % 3 == 0 ? 0 : 507 + i % 7));  // either side of a buffer of its own
        if (i % 9 == 0) frames.push_back(data(i, i + 2, core::kMaxDataChunk));
        if (i % 5 == 0) frames.push_back(core::Frame::ping(i));
    }
    return frames;
}

// Queues the frames and cuts them into batches with `batch`, which appends one batch's wire
// bytes; returns the bytes and where each batch ended.
template <class Batch>
std::pair<Bytes, std::vector<size_t>> batched(const std::vector<core::Frame>& frames, core::FrameSealer send,
                                              Batch batch) {
    AsyncQueue<core::Frame> queue(frames.size());
    for (const auto& f : frames) EXPECT_TRUE(queue.try_send(f));
    Bytes wire;
    std::vector<size_t> cuts;
    while (auto first = queue.try_receive()) {
        batch(*first, queue, send, wire);
        cuts.push_back(wire.size());
    }
    return {wire, cuts};
}

TEST(GatheredFrameBatch, SameWireBytesAndBatchesAsCopying) {
    const core::FrameSealer sealers[] = {core::FrameSealer(kKey), core::FrameSealer(core::ChaCha20Stream(kKey, kNonce))};
    for (const core::FrameSealer& sealer : sealers) {
        SCOPED_TRACE(sealer.sealed() ? "sealed" : "keystream");
        const auto frames = mixed_frames();
        auto [want, want_cuts] = batched(frames, sealer, [](core::Frame& first, auto& queue, auto& send, Bytes& wire) {
            Bytes out;
            encode_frame_batch(first, queue, send, out);
            wire.insert(wire.end(), out.begin(), out.end());
        });
        GatheredFrameBatch batch;
        auto [got, got_cuts] = batched(frames, sealer, [&](core::Frame& first, auto& queue, auto& send, Bytes& wire) {
            batch.fill(std::move(first), queue, send);
            size_t before = wire.size();
            for (const auto& b : batch.buffers()) {
                auto p = static_cast<const uint8_t*>(b.data());
                wire.insert(wire.end(), p, p + b.size());
            }
            EXPECT_EQ(wire.size() - before, batch.bytes());
            batch.clear();
        });
        EXPECT_GT(want_cuts.size(), 10u);
        EXPECT_EQ(got_cuts, want_cuts);
        EXPECT_TRUE(got == want);
    }
}

}  // namespace
}  // namespace corvane::net
