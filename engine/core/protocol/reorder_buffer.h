// Puts one stream's data frames back into seq order and tracks where the stream ends.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/bytes.h"

namespace corvane::core {

class ReorderBuffer {
public:
    // Chunks that became deliverable, in order; often empty. Late and duplicate
    // chunks are dropped; a later copy of a still-pending seq replaces the earlier one.
    std::vector<Bytes> push_data(uint32_t seq, Bytes chunk);

    void set_fin(uint32_t final_count) { fin_seq_ = final_count; }
    // Every seq below the announced final count has been delivered.
    bool complete() const { return fin_seq_ && *fin_seq_ == next_seq_; }
    // Something past a gap has arrived (data, or the end), so the stream waits for a frame
    // that may have been lost; an idle stream with nothing pending is not waiting.
    bool waiting_for_gap() const { return !pending_.empty() || (fin_seq_ && !complete()); }

    uint32_t next_seq() const { return next_seq_; }
    std::optional<uint32_t> fin_seq() const { return fin_seq_; }
    size_t pending_chunks() const { return pending_.size(); }
    size_t pending_bytes() const { return pending_bytes_; }

private:
    std::optional<uint32_t> fin_seq_;
    std::map<uint32_t, Bytes> pending_;
    size_t pending_bytes_ = 0;
    uint32_t next_seq_ = 0;
};

}  // namespace corvane::core
