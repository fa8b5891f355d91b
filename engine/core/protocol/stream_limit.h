// How both ends count a session's open streams against the relay's announced cap.
//
// A stream holds a slot on each side from its OPEN until that side has both sent and received
// FIN, or has sent or received RESET. The client never holds more than the cap. The relay sees
// a client's FIN or RESET later than the client sent it, and a new OPEN on another carrier can
// overtake it, so the relay resets an OPEN only beyond the cap plus this slack.
#pragma once
#include <algorithm>
#include <cstdint>

namespace corvane::core {

// Streams a relay allows a session before it announces otherwise.
inline constexpr uint32_t kDefaultStreamCap = 4096;

constexpr uint32_t stream_cap_slack(uint32_t cap) { return std::max<uint32_t>(16, cap / 8); }

// Open streams at which a relay starts resetting OPENs of a session whose cap is `cap`.
constexpr uint64_t relay_stream_ceiling(uint64_t cap) {
    return cap + stream_cap_slack(uint32_t(std::min<uint64_t>(cap, UINT32_MAX)));
}

// What a client keeps itself to: the cap, at least one.
constexpr uint32_t client_stream_limit(uint32_t announced) { return std::max<uint32_t>(1, announced); }

}  // namespace corvane::core
