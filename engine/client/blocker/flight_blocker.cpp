/*
 * Decides whether a host belongs to a fixed table of ad, tracking, monitoring and OS update
 * domains, and counts the checks that end in a block. The host is brought to one form first, then
 * compared with each entry in turn until one matches.
 */
#include "client/blocker/flight_blocker.h"

#include <string>

namespace corvane::client {

// The size constant must follow the table: extra entries do not compile, and missing ones become
// empty strings at the end, which match an empty host.
const std::array<std::string_view, kBlockedDomainCount> kBlockedDomains = {
    // ad serving, exchanges, retargeting, ad verification (18)
    "doubleclick.net", "googlesyndication.com", "googleadservices.com", "adnxs.com",
    "criteo.com", "criteo.net", "taboola.com", "outbrain.com", "pubmatic.com",
    "rubiconproject.com", "openx.net", "casalemedia.com", "adsrvr.org", "amazon-adsystem.com",
    "moatads.com", "doubleverify.com", "adform.net", "smartadserver.com",
    // tag management, analytics, audience measurement (9)
    "google-analytics.com", "googletagmanager.com", "scorecardresearch.com", "quantserve.com",
    "chartbeat.com", "mixpanel.com", "amplitude.com", "segment.io", "heapanalytics.com",
    // social pixels and SDK hosts (2)
    "connect.facebook.net", "analytics.twitter.com",
    // session recording and experimentation (4)
    "hotjar.com", "fullstory.com", "mouseflow.com", "optimizely.com",
    // performance and error monitoring (4)
    "sentry.io", "bugsnag.com", "nr-data.net", "browser-intake-datadoghq.com",
    // mobile install attribution (2)
    "appsflyer.com", "adjust.com",
    // OS vendor: update catalogue, downloads, metadata, telemetry (7)
    "swscan.apple.com", "swcdn.apple.com", "swdist.apple.com", "updates.cdn-apple.com",
    "mesu.apple.com", "gdmf.apple.com", "xp.apple.com",
};

bool FlightBlocker::should_block(std::string_view host) {
    if (!enabled_) return false;
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // Lowered in a copy, since the view cannot be written; the table is all lower case.
    std::string h(host);
    for (char& c : h)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (std::string_view entry : kBlockedDomains) {
        // The dot before the suffix keeps to whole labels: "x.hotjar.com" matches, "nothotjar.com"
        // does not. The size test keeps the index from wrapping.
        bool match = h == entry || (h.size() > entry.size() && h.ends_with(entry) &&
                                    h[h.size() - entry.size() - 1] == '.');
        if (match) {
            blocked_.fetch_add(1);
            return true;
        }
    }
    return false;
}

}  // namespace corvane::client
