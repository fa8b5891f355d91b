// Which heard relays /v1/pops lists, and in what order.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "service/fleet_service.h"

using namespace corvane::service;

namespace {
// Reduces a list to its ids so that one comparison checks both which relays were chosen and their
// order.
std::vector<std::string> ids(const std::vector<LivePop>& pops) {
    std::vector<std::string> out;
    for (const auto& p : pops) out.push_back(p.pop.id);
    return out;
}
}  // namespace

// A relay must be registered, heard recently and not draining; overloaded ones are held back while
// a calmer one remains. The age limit is inclusive: a relay last heard exactly kLiveSeconds ago
// stays, one second more drops it. A load equal to kOverloaded already counts as overloaded.
TEST(LivePops, HeardCalmRelaysLeastLoadedFirst) {
    // Time is passed in rather than read from a clock, so the edge of the window can be hit
    // exactly.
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
    // Loads 0.10, 0.20 and 0.50 give b, f, a. The dropped c, d and ghost have load 0.00 and would
    // lead the list if a filter failed.
    EXPECT_EQ(ids(choose_live_pops(relays, seen, now)), (std::vector<std::string>{"b", "f", "a"}));

    // Overloaded relays are listed when nothing else is left.
    const std::vector<PresenceRecord> busy = {{"a", now, false, 0.95, "v", 0}, {"e", now, false, 0.90, "v", 0}};
    // The fallback keeps the same order by load: 0.90 comes before 0.95.
    EXPECT_EQ(ids(choose_live_pops(relays, busy, now)), (std::vector<std::string>{"e", "a"}));

    // A handful at most.
    std::vector<RelayRecord> many;
    std::vector<PresenceRecord> all;
    for (int i = 0; i < 20; ++i) {
        many.push_back({"r" + std::to_string(i), "R", "h:1", "k"});
        // Loads run from 0.00 to 0.19, so none of the 20 relays is filtered out and only the cap
        // can shorten the list.
        all.push_back({"r" + std::to_string(i), now, false, i / 100.0, "v", 0});
    }
    // The cap is checked after nearest_first, here for a caller whose place is unknown.
    EXPECT_EQ(nearest_first(choose_live_pops(many, all, now), std::nullopt).size(), kPopsServed);

    const auto body = nlohmann::json::parse(live_pops_body(choose_live_pops(relays, seen, now)));
    // Fatal, because the loop below indexes the first entry.
    ASSERT_EQ(body["pops"].size(), 3u);
    for (const char* key : {"id", "label", "region", "host", "load"}) EXPECT_TRUE(body["pops"][0].contains(key)) << key;
}

// Relays are grouped into distance bands from the caller, and within a band the incoming order by
// load stands. A relay without a place goes last whatever its load: "nowhere" has the lowest,
// 0.05, yet ends both located lists.
TEST(LivePops, NearestTheCallerFirstLeastLoadedAmongTheNear) {
    const GeoPoint frankfurt{50.11, 8.68}, paris{48.86, 2.35}, new_york{40.71, -74.01}, tokyo{35.68, 139.69};
    const auto pop = [](const char* id, double load, std::optional<GeoPoint> place) {
        return LivePop{PopPreset{id, "R", "R", std::string(id) + ":8443"}, load, place};
    };
    // Least loaded first, as choose_live_pops gives them.
    const std::vector<LivePop> live = {pop("nowhere", 0.05, std::nullopt), pop("tyo", 0.10, tokyo),
                                       pop("nyc", 0.20, new_york), pop("par", 0.30, paris),
                                       pop("fra", 0.40, frankfurt)};
    // Paris and Frankfurt are one band from a caller in Frankfurt: the less loaded first.
    EXPECT_EQ(ids(nearest_first(live, frankfurt)), (std::vector<std::string>{"par", "fra", "nyc", "tyo", "nowhere"}));
    // Frankfurt is a little nearer to Tokyo than Paris is, but they share a band, so Paris leads
    // with 0.30 against 0.40.
    EXPECT_EQ(ids(nearest_first(live, tokyo)), (std::vector<std::string>{"tyo", "par", "fra", "nyc", "nowhere"}));
    // With no place for the caller there is nothing to measure, and the order by load is kept as
    // it came.
    EXPECT_EQ(ids(nearest_first(live, std::nullopt)), (std::vector<std::string>{"nowhere", "tyo", "nyc", "par", "fra"}));

    EXPECT_NEAR(distance_km(paris, new_york), 5837, 20);
    // The distance from a point to itself must be zero; a NaN from rounding would fail here as
    // well.
    EXPECT_NEAR(distance_km(tokyo, tokyo), 0, 1e-9);
}

// Both coordinates must be present, finite and within 90 degrees of latitude and 180 of longitude.
// 1e308 is finite, so it is the range check that has to catch it.
TEST(LivePops, OnlyFiniteInRangeCoordinatesPlaceACaller) {
    const auto facts = [](std::optional<double> lat, std::optional<double> lon) {
        NetworkFacts f;
        f.lat = lat;
        f.lon = lon;
        return f;
    };
    EXPECT_TRUE(place_of(facts(-33.9, 151.2)));
    for (const auto& bad : {facts(std::nullopt, 2.0), facts(1.0, std::nullopt), facts(NAN, 2.0), facts(1.0, INFINITY),
                            facts(91.0, 0.0), facts(0.0, -180.5), facts(1e308, 1.0)})
        EXPECT_FALSE(place_of(bad));
}
