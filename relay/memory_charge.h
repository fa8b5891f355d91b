// The bytes one stream buffers, charged to its session's, its token's and the process's
// allowances together, so no level can be passed by spreading data over the one below.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include "relay/allowance.h"

namespace corvane::relay {

// What a buffered chunk costs beyond its bytes: the container node and the allocation's
// own bookkeeping. An empty chunk is never free.
inline constexpr size_t kChunkOverhead = 96;

inline constexpr size_t chunk_cost(size_t bytes) { return bytes + kChunkOverhead; }

// Under pressure (the relay's buffers past half their budget) a token that already holds more
// than twice the mean per active token, and more than 1/64 of the budget, may not grow: a few
// tokens within their own budgets must not take what is left from everyone else.
inline bool beyond_fair_share(size_t token_used, size_t relay_used, size_t relay_limit, size_t active_tokens) {
    if (relay_used <= relay_limit / 2) return false;
    size_t mean = relay_used / std::max<size_t>(1, active_tokens);
    return token_used > std::max(relay_limit / 64, 2 * mean);
}

class MemoryCharge {
public:
    // Order of the levels, which settle() names when one has no room.
    enum Level : size_t { kSession = 0, kToken = 1, kProcess = 2, kLevels = 3 };
    static constexpr size_t kNone = kLevels;

    MemoryCharge() = default;
    // `active_tokens` (tokens with live sessions) turns on the fair share above.
    MemoryCharge(std::shared_ptr<Allowance> session, std::shared_ptr<Allowance> token,
                 std::shared_ptr<Allowance> process, std::shared_ptr<const std::atomic<size_t>> active_tokens = {})
        : levels_{std::move(session), std::move(token), std::move(process)}, active_tokens_(std::move(active_tokens)) {}
    MemoryCharge(const MemoryCharge&) = delete;
    MemoryCharge& operator=(const MemoryCharge&) = delete;
    MemoryCharge(MemoryCharge&&) = default;
    MemoryCharge& operator=(MemoryCharge&&) = default;
    ~MemoryCharge() { settle(0); }

    // Brings the charge to `total` bytes. A rise every level has no room for is not taken:
    // returns the first such level, and the charge stays as it was. kNone when settled.
    size_t settle(size_t total) {
        if (total <= charged_) {
            for (auto& a : levels_)
                if (a) a->give_back(charged_ - total);
            charged_ = total;
            return kNone;
        }
        size_t more = total - charged_;
        const auto& token = levels_[kToken];
        const auto& process = levels_[kProcess];
        if (active_tokens_ && token && process &&
            beyond_fair_share(token->used() + more, process->used() + more, process->limit(), active_tokens_->load()))
            return kToken;
        for (size_t i = 0; i < kLevels; ++i) {
            if (!levels_[i] || levels_[i]->try_take(more)) continue;
            for (size_t j = 0; j < i; ++j)
                if (levels_[j]) levels_[j]->give_back(more);
            return i;
        }
        charged_ = total;
        return kNone;
    }
    size_t charged() const { return charged_; }

private:
    std::array<std::shared_ptr<Allowance>, kLevels> levels_;
    std::shared_ptr<const std::atomic<size_t>> active_tokens_;
    size_t charged_ = 0;
};

}  // namespace corvane::relay
