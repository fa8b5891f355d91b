// Per-stream flow control on the striped tier: what one side may still send on a stream, and
// when its reader should hand consumed bytes back to the peer. Pure bookkeeping; the callers
// lock and wake.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>

namespace corvane::core {

// Windows below one full chunk would stall a sender for good.
inline constexpr uint32_t kMinStreamWindow = 65536;

inline uint32_t usable_window(uint32_t announced) { return std::max(announced, kMinStreamWindow); }

// The sending side. Until the peer announces a window it sends freely (a peer that does not
// know the frame never grants anything).
class SendCredit {
public:
    // The peer's window counts from the stream's first byte, whenever it is learnt.
    bool may_send(uint64_t n, uint32_t peer_window) const {
        return peer_window == 0 || sent_ + n <= uint64_t(usable_window(peer_window)) + granted_;
    }
    void on_sent(uint64_t n) { sent_ += n; }
    void grant(uint32_t n) { granted_ += n; }
    uint64_t sent() const { return sent_; }

private:
    uint64_t sent_ = 0;
    uint64_t granted_ = 0;
};

// The receiving side: consumed bytes are handed back in steps of a quarter window, so a
// reader that keeps up never lets the sender run dry and few frames are spent on it.
class ReceiveCredit {
public:
    explicit ReceiveCredit(uint32_t window) : step_(std::max<uint32_t>(1, usable_window(window) / 4)) {}
    // The grant to send now, if any.
    std::optional<uint32_t> on_consumed(uint64_t n) {
        pending_ += n;
        if (pending_ < step_) return std::nullopt;
        uint32_t out = uint32_t(std::min<uint64_t>(pending_, UINT32_MAX));
        pending_ -= out;
        return out;
    }

private:
    uint32_t step_;
    uint64_t pending_ = 0;
};

}  // namespace corvane::core
