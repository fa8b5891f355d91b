// Payload buffers for frames, kept for reuse. The data path needs one per frame in each
// direction, and at tens of thousands of frames a second the allocator took a tenth of a
// relay's time. QUIC streams queue their unsent chunks in them too. Idle buffers are few and
// bounded; one in use belongs to whoever holds it, as any other vector would.
#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "core/bytes.h"

namespace corvane::core {

class FrameBufferPool {
public:
    // Buffers below this capacity are left to the allocator, whose own caches serve them well;
    // above the largest frame they are not frame buffers.
    static constexpr size_t kMinCapacity = 1024;
    static constexpr size_t kMaxCapacity = 64 * 1024 + 64;

    // Holds at most max_idle buffers of at most max_idle_bytes capacity together.
    FrameBufferPool(size_t max_idle, size_t max_idle_bytes) : max_idle_(max_idle), max_idle_bytes_(max_idle_bytes) {}
    FrameBufferPool(const FrameBufferPool&) = delete;
    FrameBufferPool& operator=(const FrameBufferPool&) = delete;

    // An empty buffer of exactly `capacity` bytes' capacity: an idle one when one of that size
    // is kept, else a new one. Exact, so a holder charged for what a buffer holds is charged
    // for what it costs.
    Bytes take(size_t capacity) { return take_sized(capacity, 0); }
    // The same, but `size` bytes long, and those bytes are whatever the buffer last held (an
    // earlier frame's, or zeros): only for a reader that overwrites what it keeps and cuts the
    // rest off. Saves clearing a buffer that is about to be overwritten.
    Bytes take_uncleared(size_t capacity) { return take_sized(capacity, capacity); }
    // Keeps `buf` for reuse, dropping the oldest idle buffers of the size that holds the most
    // bytes to make room; frees it when it is not of a size worth keeping.
    void give_back(Bytes&& buf);

    size_t idle() const;
    size_t idle_bytes() const;

private:
    Bytes take_sized(size_t capacity, size_t size);

    // Idle buffers of one capacity, most recently given back last. Frames come in few sizes
    // (a sender's full chunk, a target read), so there are few of these; an empty one is kept
    // for the next size to come.
    struct SizeClass {
        size_t capacity;
        std::deque<Bytes> idle;
    };
    // Drops the oldest buffer of the class holding the most bytes; returns it, to be freed
    // outside the lock.
    Bytes drop_one_locked();

    const size_t max_idle_;
    const size_t max_idle_bytes_;
    mutable std::mutex m_;
    // A class is only added while every other one holds buffers, so there are never more
    // than max_idle_.
    std::vector<SizeClass> classes_;
    size_t idle_ = 0;
    size_t idle_bytes_ = 0;
};

// The process's pool: at most 256 idle buffers, 4 MiB together.
FrameBufferPool& frame_buffers();

}  // namespace corvane::core
