#include "carrier_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = CarrierWatch::Clock;

std::string ready(int n) { return "[corvane-client v2] Carrier #" + std::to_string(n) + " READY (warm=1/4, stripe=true)"; }
std::string dropped(int n) {
    return "[corvane-client v2] Carrier #" + std::to_string(n) + " dropped \xE2\x80\x94 reconnecting in 500ms";
}

struct Step {
    std::string line;
    std::chrono::milliseconds at;
};

// How many times the watch fires over a sequence of timed lines.
int hints(const std::vector<Step>& steps) {
    CarrierWatch w;
    Clock::time_point t0{};
    int fired = 0;
    for (const auto& s : steps) fired += w.feed(s.line, t0 + s.at);
    return fired;
}

TEST(CarrierWatch, ThreeQuickDropsInARowGiveOneHint) {
    EXPECT_EQ(hints({{ready(1), 0ms}, {dropped(1), 5ms}, {ready(2), 250ms}, {dropped(2), 260ms}, {ready(1), 600ms},
                     {dropped(1), 610ms}}),
              1);
    // Carrying on refusing does not repeat it.
    std::vector<Step> many;
    for (int i = 0; i < 20; ++i) {
        many.push_back({ready(1 + i % 4), std::chrono::milliseconds(i * 100)});
        many.push_back({dropped(1 + i % 4), std::chrono::milliseconds(i * 100 + 3)});
    }
    EXPECT_EQ(hints(many), 1);
}

TEST(CarrierWatch, NoHintWhenCarriersStayUpOrLinesDoNotMatch) {
    // A carrier that lived past the quick-drop window resets the run.
    EXPECT_EQ(hints({{ready(1), 0ms}, {dropped(1), 5ms}, {ready(2), 10ms}, {dropped(2), 20ms}, {ready(3), 0ms},
                     {dropped(3), 2500ms}, {ready(1), 2600ms}, {dropped(1), 2610ms}}),
              0);
    // A drop without a READY seen (or of another carrier) is not a refusal.
    EXPECT_EQ(hints({{dropped(1), 0ms}, {dropped(2), 1ms}, {dropped(3), 2ms}, {dropped(4), 3ms}}), 0);
    EXPECT_EQ(hints({{ready(1), 0ms}, {dropped(2), 1ms}, {ready(3), 0ms}, {dropped(4), 1ms}, {ready(5), 2ms},
                     {dropped(6), 3ms}}),
              0);
    // Other engine lines and look-alikes.
    EXPECT_EQ(hints({{"[corvane-client v2] Carrier #1 connect error (h:1): refused", 0ms},
                     {"[corvane-client v3.2] QUIC-BBR READY -> h:1 (rtt=3ms)", 0ms},
                     {"[corvane-client v2] Carrier #x READY", 0ms}, {"Carrier #1 READY", 0ms},
                     {"[corvane-client v2] Carrier #1 dropped", 1ms}}),
              0);
}

}  // namespace
