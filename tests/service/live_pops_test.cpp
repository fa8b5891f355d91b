// Which heard relays /v1/pops lists, and in what order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/fleet_service.h"

using namespace corvane::service;

namespace {
std::vector<std::string> ids(const std::vector<LivePop>& pops) {
    std::vector<std::string> out;
    for (const auto& p : pops) out.push_back(p.pop.id);
    return out;
}
}  // namespace

TEST(LivePops, HeardCalmRelaysLeastLoadedFirst) {
    constexpr int64_t now = 1000;
    std::vector<RelayRecord> relays;
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) relays.push_back({id, "R", std::string(id) + ".example:8443", "k"});
    const std::vector<PresenceRecord> seen = {
        {"a", now - 1, false, 0.50, "v", 0},
        {"b", now - kLiveSeconds, false, 0.10, "v", 0},      // just within the window
        {"c", now - kLiveSeconds - 1, false, 0.00, "v", 0},  // silent too long
        {"d", now, true, 0.00, "v", 0},                      // draining
        {"e", now, false, kOverloaded, "v", 0},              // overloaded
        {"f", now, false, 0.20, "v", 0},
        {"ghost", now, false, 0.0, "v", 0},                  // heard but not registered
    };
    EXPECT_EQ(ids(choose_live_pops(relays, seen, now)), (std::vector<std::string>{"b", "f", "a"}));

    // Overloaded relays are listed when nothing else is left.
    const std::vector<PresenceRecord> busy = {{"a", now, false, 0.95, "v", 0}, {"e", now, false, 0.90, "v", 0}};
    EXPECT_EQ(ids(choose_live_pops(relays, busy, now)), (std::vector<std::string>{"e", "a"}));

    // A handful at most.
    std::vector<RelayRecord> many;
    std::vector<PresenceRecord> all;
    for (int i = 0; i < 20; ++i) {
        many.push_back({"r" + std::to_string(i), "R", "h:1", "k"});
        all.push_back({"r" + std::to_string(i), now, false, i / 100.0, "v", 0});
    }
    EXPECT_EQ(choose_live_pops(many, all, now).size(), kPopsServed);

    const auto body = nlohmann::json::parse(live_pops_body(choose_live_pops(relays, seen, now)));
    ASSERT_EQ(body["pops"].size(), 3u);
    for (const char* key : {"id", "label", "region", "host", "load"}) EXPECT_TRUE(body["pops"][0].contains(key)) << key;
}
