/*
 * Holds chunks that arrive early and releases them once the gap before them closes.
 */
#include "core/protocol/reorder_buffer.h"

namespace corvane::core {

std::vector<Bytes> ReorderBuffer::push_data(uint32_t seq, Bytes chunk) {
    std::vector<Bytes> out;
    if (seq < next_seq_) return out;
    if (seq > next_seq_) {
        auto [it, inserted] = pending_.try_emplace(seq);
        // A replaced copy leaves the byte total before the new one is counted.
        if (!inserted) pending_bytes_ -= it->second.size();
        pending_bytes_ += chunk.size();
        it->second = std::move(chunk);
        return out;
    }
    out.push_back(std::move(chunk));
    ++next_seq_;
    // With 1 and 2 pending, chunk 0 releases all three and next_seq_ becomes 3.
    for (auto it = pending_.find(next_seq_); it != pending_.end(); it = pending_.find(next_seq_)) {
        pending_bytes_ -= it->second.size();
        out.push_back(std::move(it->second));
        pending_.erase(it);
        ++next_seq_;
    }
    return out;
}

}  // namespace corvane::core
