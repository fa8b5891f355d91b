// Refuses ad, tracking, telemetry and OS-update hosts so in-flight bandwidth goes to the user.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace corvane::client {

inline constexpr size_t kBlockedDomainCount = 46;
extern const std::array<std::string_view, kBlockedDomainCount> kBlockedDomains;

class FlightBlocker {
public:
    explicit FlightBlocker(bool enabled) : enabled_(enabled) {}

    // True when refused; a refusal is counted once.
    bool should_block(std::string_view host);

    bool enabled() const { return enabled_; }
    uint64_t blocked_count() const { return blocked_.load(); }

private:
    std::atomic<uint64_t> blocked_{0};
    const bool enabled_;
};

}  // namespace corvane::client
