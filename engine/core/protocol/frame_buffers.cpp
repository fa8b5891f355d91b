#include "core/protocol/frame_buffers.h"

#include <utility>

namespace corvane::core {

Bytes FrameBufferPool::take_sized(size_t capacity, size_t size) {
    Bytes buf;
    if (capacity >= kMinCapacity && capacity <= kMaxCapacity) {
        std::lock_guard lock(m_);
        for (size_t i = idle_.size(); i-- > 0;) {
            if (idle_[i].capacity() != capacity) continue;
            buf = std::move(idle_[i]);
            idle_.erase(idle_.begin() + ptrdiff_t(i));
            idle_bytes_ -= capacity;
            break;
        }
    }
    if (buf.capacity() != capacity) buf.reserve(capacity);
    if (size == 0) buf.clear();
    else buf.resize(size);  // clears only what the buffer never held
    return buf;
}

void FrameBufferPool::give_back(Bytes&& buf) {
    const size_t capacity = buf.capacity();
    if (capacity < kMinCapacity || capacity > kMaxCapacity || capacity > max_idle_bytes_ || max_idle_ == 0) {
        Bytes().swap(buf);
        return;
    }
    Bytes dropped;  // freed outside the lock
    {
        std::lock_guard lock(m_);
        if (idle_.size() >= max_idle_ || idle_bytes_ + capacity > max_idle_bytes_) {
            dropped = std::move(idle_.front());
            idle_.erase(idle_.begin());
            idle_bytes_ -= dropped.capacity();
            // One drop makes room for a buffer of the same size; a larger one may need more.
            while (!idle_.empty() && idle_bytes_ + capacity > max_idle_bytes_) {
                idle_bytes_ -= idle_.front().capacity();
                idle_.erase(idle_.begin());
            }
        }
        idle_bytes_ += capacity;
        idle_.push_back(std::move(buf));
    }
}

size_t FrameBufferPool::idle() const {
    std::lock_guard lock(m_);
    return idle_.size();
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
