// Frames leave a carrier in batches: one write carries the frame its writer woke for and
// whatever else is queued behind it, encrypted in queue order.
#pragma once
#include <cstddef>

#include "core/bytes.h"
#include "core/crypto/chacha20.h"
#include "core/protocol/frame.h"
#include "net/async_queue.h"

namespace corvane::net {

// Frames are gathered until one write holds this much (plus the frame that crossed it).
inline constexpr size_t kFrameBatchBytes = 48 * 1024;
// Room for a full batch and one maximum frame past it.
inline constexpr size_t kFrameBatchCapacity = kFrameBatchBytes + 16 * 1024;

// Replaces out's contents with `first` and then frames taken from `queue` while out holds
// less than kFrameBatchBytes. Returns how many frames it took from the queue.
inline size_t encode_frame_batch(const core::Frame& first, AsyncQueue<core::Frame>& queue, core::ChaCha20Stream& send,
                                 Bytes& out) {
    out.clear();
    first.encode_into(send, out);
    size_t taken = 0;
    while (out.size() < kFrameBatchBytes) {
        auto next = queue.try_receive();
        if (!next) break;
        ++taken;
        next->encode_into(send, out);
    }
    return taken;
}

}  // namespace corvane::net
