// Notices, from the engine's log lines, a relay that closes every carrier right after the
// hello: what a relay does with an access token it does not accept.
#pragma once
#include <chrono>
#include <map>
#include <string_view>

class CarrierWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A carrier that drops sooner than this after its READY line counts as refused.
    static constexpr auto kQuickDrop = std::chrono::seconds(2);
    // Refused carriers in a row (over all carriers) before the hint.
    static constexpr int kRefusalsBeforeHint = 3;

    // Feeds one engine log line; true exactly once, on the line that completes the run of
    // refusals. A carrier that stays up longer than kQuickDrop starts the count again.
    bool feed(std::string_view line, Clock::time_point now);

    static constexpr const char* kHint =
        "the relay closed every carrier right after the hello, several times in a row: is the access token right?";

private:
    std::map<unsigned, Clock::time_point> ready_at_;
    int refusals_in_row_ = 0;
    bool hinted_ = false;
};
