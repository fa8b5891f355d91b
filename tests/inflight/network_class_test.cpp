// Telemetry record rules, network classification, organisation clean-up and combine.
#include <gtest/gtest.h>

#include "app/inflight/network_class.h"
#include "inflight/telemetry_fixtures.h"

using namespace corvane::inflight;
using corvane::inflight::testing::describe;

namespace {

// Both codes are set as present values, so route("MUC", "") has an empty destination, not an
// absent one.
FlightTelemetry route(const char* from, const char* to) {
    FlightTelemetry t;
    t.originIATA = from;
    t.destinationIATA = to;
    return t;
}

TEST(FlightTelemetry, DerivedProperties) {
    EXPECT_TRUE(route("MUC", "JFK").hasRoute());
    // Two present codes are not enough for a route: they must also differ.
    EXPECT_FALSE(route("MUC", "MUC").hasRoute());
    EXPECT_FALSE(route("MUC", "").hasRoute());
    EXPECT_FALSE(FlightTelemetry{}.isFlightDetected());

    FlightTelemetry t;
    t.providerName = "";
    EXPECT_FALSE(t.isAirlineNetwork()) << "an empty provider is not filled";
    // With an empty provider, the detail text falls back to the raw organisation. Once a provider
    // is set below, it takes precedence although the organisation is still there.
    t.rawNetworkOrg = "Example Telecom";
    EXPECT_EQ(t.networkDetail(), "Example Telecom");
    t.providerName = "Viasat";
    EXPECT_TRUE(t.isAirlineNetwork());
    EXPECT_EQ(t.networkDetail(), "Viasat");
    // An empty link type counts as none, so no empty parentheses are appended.
    t.linkType = "";
    EXPECT_EQ(t.networkDetail(), "Viasat");
    t.linkType = "Satellite";
    EXPECT_EQ(t.networkDetail(), "Viasat (Satellite)");
    t.currentCoord = GeoCoord{1, 2};
    EXPECT_TRUE(t.isFlightDetected());
}

// Each field is merged on its own, so the result can mix sources: here the provider stays
// "Panasonic" while the link type comes from the "Viasat" record.
TEST(FlightTelemetry, MergeFillsOnlyAbsentFieldsAndNeverGround) {
    FlightTelemetry first = route("MUC", "JFK");
    first.providerName = "Panasonic";
    FlightTelemetry second = route("LHR", "SFO");
    second.providerName = "Viasat";
    second.linkType = "Satellite";
    second.currentCoord = GeoCoord{50, -20};
    second.groundCoord = GeoCoord{48, 11};
    second.altitudeFt = 35000;
    second.flightNumber = "BA 287";

    FlightTelemetry merged = first;
    merged.merge(second);
    // Starting from the first record states what must survive: its route and provider. The ground
    // position (48, 11) offered by the second record is deliberately not among the fields added
    // below, because merge() must not carry it over.
    FlightTelemetry expected = first;
    expected.linkType = "Satellite";
    expected.currentCoord = GeoCoord{50, -20};
    expected.altitudeFt = 35000;
    expected.flightNumber = "BA 287";
    EXPECT_EQ(merged, expected) << describe(merged);
}

// The position of a row's match in the rule order matters when its two inputs point to different
// networks. With 14593 and "Viasat", the organisation name matches the earlier rule and wins over
// the number; with 14593 and "Some ISP", only the number matches, giving "Starlink".
TEST(ClassifyNetwork, RulesInOrder) {
    struct Case {
        // Either input may be missing. Some names are enough alone, such as "OnAir Switzerland",
        // while others, such as "Inmarsat", classify only when some number is present, even an
        // unrelated one like 7.
        std::optional<qint64> asn;
        std::optional<QString> org;
        // The values are provider, link type and raw organisation. A classified row leaves the
        // last one empty; an unclassified row fills only that one, after clean-up, so "Gogo LLC"
        // becomes "Gogo". An empty organisation yields no raw value at all, not an empty string.
        NetworkClass out;
    } cases[] = {
        {64294, std::nullopt, {"Panasonic", "Satellite", {}}},
        {std::nullopt, "Panasonic Avionics Corporation", {"Panasonic", "Satellite", {}}},
        {std::nullopt, "Viasat Inc", {{}, {}, "Viasat Inc"}},  // rule 2 needs an ASN
        {1, "Viasat Inc", {"Viasat", "Satellite", {}}},
        {395766, std::nullopt, {"Viasat", "Satellite", {}}},
        {22351, "Whatever", {"Intelsat", "Satellite", {}}},
        {5, "GOGO LLC", {"Intelsat", "Satellite", {}}},
        {std::nullopt, "Gogo LLC", {{}, {}, "Gogo"}},
        {14593, "Viasat", {"Viasat", "Satellite", {}}},  // rule 2 before rule 4
        {14593, "Some ISP", {"Starlink", "LEO Satellite", {}}},
        {std::nullopt, "SPACEX SERVICES", {"Starlink", "LEO Satellite", {}}},
        {56203, std::nullopt, {"Inmarsat", "Satellite", {}}},
        {7, "Inmarsat Global Xpress", {"Inmarsat", "Satellite", {}}},
        {std::nullopt, "Inmarsat", {{}, {}, "Inmarsat"}},
        {42416, std::nullopt, {"SITA OnAir", "Satellite", {}}},
        {std::nullopt, "OnAir Switzerland", {"SITA OnAir", "Satellite", {}}},
        {std::nullopt, "Hughes Network Systems", {"Thales", "Satellite", {}}},
        {std::nullopt, "Global Eagle Entertainment", {"Anuvu", "Satellite", {}}},
        {std::nullopt, "SmartSky Networks, LLC", {"SmartSky", "Air-to-Ground", {}}},
        {3320, "  Deutsche Telekom AG \n", {{}, {}, "Deutsche Telekom AG"}},
        {3320, "", {}},
        {std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const NetworkClass got = classifyNetwork(c.asn, c.org);
        // Absent values are printed as words or dashes, so a failing row can be recognised from
        // its message alone.
        EXPECT_EQ(got, c.out) << (c.asn ? std::to_string(*c.asn) : "no ASN") << " / "
                              << (c.org ? c.org->toStdString() : "no org") << " -> "
                              << got.provider.value_or("-").toStdString() << ", " << got.rawOrg.value_or("-").toStdString();
    }
}

// Each suffix is tried once, in a fixed order, against the end of the text. For "Example Inc.
// Corp.", " Inc." is tried while the text still ends in " Corp."; when " Corp." is then removed, "
// Inc." is not tried again and stays. The opposite spelling loses both.
TEST(CleanOrgName, SuffixesOnceEachInOrder) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  Example Air, Inc.  ", "Example Air"},
        {"Example Co., Ltd.", "Example"},
        {"Example LLC", "Example"},
        {"Example, LLC", "Example"},
        {"Example Corporation", "Example"},
        {"Example Limited", "Example"},
        {"Example Inc", "Example Inc"},  // no period: kept
        {"Example inc.", "Example inc."},  // case-sensitive
        {"Example Corp. Inc.", "Example"},  // " Inc." then " Corp." in list order
        {"Example Inc. Corp.", "Example Inc."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanOrgName(c.in), c.out) << c.in;
}

// The arguments are the portal record, the network number, the organisation, and the latitude and
// longitude of the ground position. An empty result means there was nothing worth reporting.
TEST(Combine, NetworkFactsFillWhatPortalsLeft) {
    // Nothing known at all, or only a (0, 0) ground position.
    EXPECT_FALSE(combine(std::nullopt, std::nullopt, std::nullopt, 0.0, 0.0));
    EXPECT_FALSE(combine(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));

    // A ground position for an unclassified network.
    auto ground = combine(std::nullopt, 3320, QString("Deutsche Telekom AG"), 52.5, 13.4);
    // A fatal check is needed because the following lines dereference the result.
    ASSERT_TRUE(ground);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(ground->groundCoord, (GeoCoord{52.5, 13.4}));
    EXPECT_EQ(ground->rawNetworkOrg, "Deutsche Telekom AG");
    EXPECT_EQ(ground->networkDetail(), "Deutsche Telekom AG");

    // A satellite network: the link type is set, so no ground position, but still a record.
    auto sat = combine(std::nullopt, 1, QString("Viasat Inc"), 33.1, -117.2);
    ASSERT_TRUE(sat);
    // The coordinates passed in are valid, so their absence here comes from the link type alone.
    EXPECT_FALSE(sat->groundCoord);
    EXPECT_EQ(sat->networkDetail(), "Viasat (Satellite)");

    // The portal's provider wins; the classification only fills the rest.
    FlightTelemetry portal = route("BOS", "LAX");
    portal.providerName = "Gogo";
    auto kept = combine(portal, 1, QString("Viasat Inc"), std::nullopt, std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->providerName, "Gogo");
    // The provider and the link type are filled independently: "Gogo" stays, yet "Satellite" is
    // taken from the classification of "Viasat Inc".
    EXPECT_EQ(kept->linkType, "Satellite");

    // An aircraft position suppresses the ground position.
    FlightTelemetry flying;
    flying.currentCoord = GeoCoord{40, -100};
    // The ground position differs from the aircraft's, with longitude -90 against -100, and is
    // still dropped.
    EXPECT_FALSE(combine(flying, std::nullopt, std::nullopt, 40.0, -90.0)->groundCoord);

    // Ground positions out of range, or half given, are ignored.
    EXPECT_FALSE(combine(std::nullopt, std::nullopt, std::nullopt, 91.0, 10.0));
    // A latitude without a longitude is discarded as a whole; the missing half is not taken as
    // zero.
    EXPECT_FALSE(combine(std::nullopt, std::nullopt, std::nullopt, 10.0, std::nullopt));
    // Only the pair (0, 0) counts as unknown. A single zero is a real coordinate, so a point on
    // the equator is kept.
    EXPECT_TRUE(combine(std::nullopt, std::nullopt, std::nullopt, 0.0, 10.0));
}

}  // namespace
