/*
 * Recycles byte buffers through queues sorted by exact capacity. give_back files a buffer at the
 * back of its queue, evicting others when a limit would be passed, and take_sized hands out the
 * latest one returned. The queues and both running totals change together under one mutex.
 */
#include "core/protocol/frame_buffers.h"

#include <algorithm>
#include <utility>

namespace corvane::core {

Bytes FrameBufferPool::take_sized(size_t capacity, size_t size) {
    Bytes buf;
    if (capacity >= kMinCapacity && capacity <= kMaxCapacity) {
        std::lock_guard lock(m_);
        auto it = std::find_if(classes_.begin(), classes_.end(),
                               [&](const SizeClass& c) { return c.capacity == capacity; });
        if (it != classes_.end() && !it->idle.empty()) {
            buf = std::move(it->idle.back());
            it->idle.pop_back();
            --idle_;
            idle_bytes_ -= capacity;
        }
    }
    // A pooled buffer already has this capacity, so only a miss allocates, and it does so outside
    // the lock.
    if (buf.capacity() != capacity) buf.reserve(capacity);
    if (size == 0) buf.clear();
    else buf.resize(size);  // clears only what the buffer never held
    return buf;
}

// The caller holds the lock and at least one buffer is idle. Ten buffers of 4 KiB weigh less than
// one of 64 KiB, so the large one goes first.
Bytes FrameBufferPool::drop_one_locked() {
    auto most = std::max_element(classes_.begin(), classes_.end(), [](const SizeClass& a, const SizeClass& b) {
        return a.capacity * a.idle.size() < b.capacity * b.idle.size();
    });
    Bytes dropped = std::move(most->idle.front());
    most->idle.pop_front();
    --idle_;
    idle_bytes_ -= dropped.capacity();
    return dropped;
}

void FrameBufferPool::give_back(Bytes&& buf) {
    const size_t capacity = buf.capacity();
    // The last two tests also make the eviction loop end: whenever it runs, some buffer is idle to
    // be dropped.
    if (capacity < kMinCapacity || capacity > kMaxCapacity || capacity > max_idle_bytes_ || max_idle_ == 0) {
        Bytes().swap(buf);
        return;
    }
    // Declared before the lock because locals are destroyed in reverse order.
    std::vector<Bytes> dropped;  // freed outside the lock
    std::lock_guard lock(m_);
    while (idle_ >= max_idle_ || idle_bytes_ + capacity > max_idle_bytes_) dropped.push_back(drop_one_locked());
    auto it = std::find_if(classes_.begin(), classes_.end(),
                           [&](const SizeClass& c) { return c.capacity == capacity; });
    // A size no longer in use gives its place (and its queue's storage) to a new one.
    if (it == classes_.end())
        it = std::find_if(classes_.begin(), classes_.end(), [](const SizeClass& c) { return c.idle.empty(); });
    if (it == classes_.end()) it = classes_.insert(classes_.end(), SizeClass{capacity, {}});
    // A reused class may still carry its former size.
    it->capacity = capacity;
    it->idle.push_back(std::move(buf));
    ++idle_;
    idle_bytes_ += capacity;
}

size_t FrameBufferPool::idle() const {
    std::lock_guard lock(m_);
    return idle_;
}

size_t FrameBufferPool::idle_bytes() const {
    std::lock_guard lock(m_);
    return idle_bytes_;
}

FrameBufferPool& frame_buffers() {
    static FrameBufferPool pool(256, 4u << 20);
    return pool;
}

}  // namespace corvane::core
