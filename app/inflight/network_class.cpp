/*
 * Names the provider and link type behind a network from its ASN and organisation, and joins that
 * with portal data into one telemetry record. classifyNetwork walks an ordered rule table and
 * falls back to a tidied organisation name; combine uses its result only for fields the portals
 * left absent.
 */
#include "app/inflight/network_class.h"

#include <QStringList>
#include <cmath>
#include <initializer_list>

namespace corvane::inflight {
namespace {

// Keywords are searched for in the lower-cased organisation, so they must be written in lower
// case.
struct Rule {
    const char* provider;
    const char* linkType;
    bool needsAsn;  // organisation keywords count only when an ASN is known
    std::initializer_list<qint64> asns;
    std::initializer_list<const char*> keywords;
};

// Tried in order; the first match wins.
const Rule kRules[] = {
    {"Panasonic", "Satellite", false, {64294}, {"panasonic"}},
    {"Viasat", "Satellite", true, {7155, 14177, 20025, 26415, 395766}, {"viasat"}},
    {"Intelsat", "Satellite", true, {22351, 27042, 36148}, {"intelsat", "gogo"}},
    {"Starlink", "LEO Satellite", false, {14593}, {"starlink", "spacex"}},
    {"Inmarsat", "Satellite", true, {56203, 396356}, {"inmarsat", "global xpress"}},
    {"SITA OnAir", "Satellite", false, {42416}, {"sita", "onair"}},
    {"Thales", "Satellite", false, {}, {"thales", "hughes"}},
    {"Anuvu", "Satellite", false, {}, {"anuvu", "global eagle"}},
    {"SmartSky", "Air-to-Ground", false, {}, {"smartsky"}},
};

// Either a listed ASN or a keyword is enough. With needsAsn, any known ASN lets the keywords
// count: "Viasat" with an unlisted ASN matches, but with no ASN it does not.
bool matches(const Rule& rule, std::optional<qint64> asn, const QString& lowerOrg) {
    if (rule.needsAsn && !asn) return false;
    if (asn) {
        for (qint64 a : rule.asns)
            if (a == *asn) return true;
    }
    for (const char* keyword : rule.keywords)
        if (lowerOrg.contains(QLatin1String(keyword))) return true;
    return false;
}

// Each suffix is tried once, in this order and case-sensitively, so longer forms must precede the
// shorter ones they end with. "Acme, Inc." becomes "Acme"; with " Inc." first it would become
// "Acme,".
const char* const kOrgSuffixes[] = {", Inc.", " Inc.", ", LLC", " LLC", " Corporation",
                                    " Corp.", " Co., Ltd.", " Ltd.", " Limited"};

bool inRange(double lat, double lon) { return std::fabs(lat) <= 90 && std::fabs(lon) <= 180; }

}  // namespace

NetworkClass classifyNetwork(std::optional<qint64> asn, const std::optional<QString>& org) {
    const QString lowerOrg = org ? org->toLower() : QString();
    for (const Rule& rule : kRules) {
        if (matches(rule, asn, lowerOrg)) return {QString::fromLatin1(rule.provider), QString::fromLatin1(rule.linkType), {}};
    }
    if (org && !org->isEmpty()) return {{}, {}, cleanOrgName(*org)};
    return {};
}

QString cleanOrgName(const QString& org) {
    QString text = org.trimmed();
    for (const char* suffix : kOrgSuffixes) {
        const QLatin1String s(suffix);
        if (text.endsWith(s)) text.chop(s.size());
    }
    return text.trimmed();
}

std::optional<FlightTelemetry> combine(const std::optional<FlightTelemetry>& local, std::optional<qint64> asn,
                                       const std::optional<QString>& org, std::optional<double> groundLat,
                                       std::optional<double> groundLon) {
    FlightTelemetry t = local.value_or(FlightTelemetry{});
    const NetworkClass c = classifyNetwork(asn, org);
    if (!t.providerName) t.providerName = c.provider;
    if (!t.linkType) t.linkType = c.linkType;
    if (!t.rawNetworkOrg) t.rawNetworkOrg = c.rawOrg;
    // The service's place is used only without a position or link type, including a link type just
    // filled in above. Limits are inclusive, NaN fails the range test, and exactly 0, 0 counts as
    // no place.
    if (!t.currentCoord && !t.linkType && groundLat && groundLon && inRange(*groundLat, *groundLon) &&
        !(*groundLat == 0 && *groundLon == 0)) {
        t.groundCoord = GeoCoord{*groundLat, *groundLon};
    }
    // A link type or flight number alone is not enough to give a record.
    if (t.hasRoute() || t.currentCoord || t.groundCoord || t.networkDetail()) return t;
    return std::nullopt;
}

}  // namespace corvane::inflight
