/*
 * Takes signed heartbeats from relays, records their presence in the store and answers with a
 * signed page of revocations; the same presence rows feed the list of relays offered to callers. A
 * heartbeat is decoded, checked against the registered key and the clocks, and only then written.
 * live_pops filters and sorts what the store holds, adds places and caches the result, while
 * nearest_first and live_pops_body work on lists handed to them. One mutex covers both the store
 * and the cache, and a draining heartbeat voids the cache.
 */
#include "service/fleet_service.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "relay/fleet/heartbeat.h"

namespace corvane::service {

std::vector<LivePop> choose_live_pops(const std::vector<RelayRecord>& relays, const std::vector<PresenceRecord>& seen,
                                      int64_t now) {
    std::vector<LivePop> live, calm;
    for (const auto& p : seen) {
        // The limit is inclusive: with kLiveSeconds at 15, a relay seen at 100 is still listed at
        // 115 and gone at 116.
        if (p.draining || now - p.seen_at > kLiveSeconds) continue;
        auto r = std::find_if(relays.begin(), relays.end(), [&](const RelayRecord& r) { return r.id == p.relay_id; });
        if (r == relays.end()) continue;
        live.push_back({PopPreset{r->id, r->region, r->region, r->host}, p.load, std::nullopt});
    }
    for (const auto& l : live)
        if (l.load < kOverloaded) calm.push_back(l);
    // Loads of 0.5 and 0.9 leave just the first; 0.9 and 0.95 leave calm empty, so both are
    // served.
    auto& chosen = calm.empty() ? live : calm;
    std::stable_sort(chosen.begin(), chosen.end(), [](const LivePop& a, const LivePop& b) { return a.load < b.load; });
    return chosen;
}

// Without a caller the incoming order stands, so `pops` must already be sorted by load, as
// choose_live_pops leaves it.
std::vector<LivePop> nearest_first(std::vector<LivePop> pops, std::optional<GeoPoint> caller) {
    if (caller) {
        const auto band = [&](const LivePop& p) {
            // 999 km falls in band 0 and 1000 km in band 1; HUGE_VAL sorts after every finite
            // band.
            return p.place ? std::floor(distance_km(*caller, *p.place) / kNearBandKm) : HUGE_VAL;
        };
        std::stable_sort(pops.begin(), pops.end(), [&](const LivePop& a, const LivePop& b) {
            const double ba = band(a), bb = band(b);
            return ba != bb ? ba < bb : a.load < b.load;
        });
    }
    if (pops.size() > kPopsServed) pops.resize(kPopsServed);
    return pops;
}

std::string live_pops_body(const std::vector<LivePop>& pops) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : pops) {
        list.push_back({{"id", p.pop.id}, {"label", p.pop.label}, {"region", p.pop.region}, {"host", p.pop.host},
                        {"load", std::round(p.load * 100) / 100}});
    }
    return nlohmann::ordered_json{{"pops", list}}.dump();
}

Result<std::unique_ptr<FleetService>> FleetService::open(const FleetSettings& settings) {
    if (sodium_init() < 0) return make_error(ErrorCategory::Io, "libsodium failed to start");
    auto store = FleetStore::open(settings.store, true);
    if (!store) return store.error();
    std::ifstream in(settings.feed_key);
    std::stringstream text;
    text << in.rdbuf();
    auto svc = std::make_unique<FleetService>();
    if (!in || !fleet::from_hex(text.str(), svc->feed_key_.data(), svc->feed_key_.size()))
        return make_error(ErrorCategory::Config, "cannot read the feed key " + settings.feed_key + " (128 hex digits)");
    svc->store_ = std::move(store.value());
    return svc;
}

// Once a body has decoded, the observer runs with m_ held, so it must not call heartbeat or
// live_pops: the mutex is not recursive.
FleetService::Reply FleetService::answer(Reply r) {
    if (observer_) observer_(r.status);
    return r;
}

FleetService::Reply FleetService::heartbeat(std::string_view body, std::string_view signature, int64_t now) {
    const auto refuse = [this](int status, const std::string& why) {
        return answer(Reply{status, nlohmann::json{{"error", why}}.dump()});
    };
    auto hb = fleet::decode_heartbeat(body);
    if (!hb) return refuse(400, hb.error().message);
    std::lock_guard lock(m_);
    auto relay = store_->relay(hb->relay_id);
    if (!relay) return refuse(503, "store unavailable");
    fleet::IdentityPublicKey key{};
    // The body itself names the relay whose key must verify it, so nothing decoded from it is
    // stored before this check passes.
    if (!relay.value() || !fleet::from_hex(relay.value()->public_key, key.data(), key.size()) ||
        !fleet::body_signed_by(body, signature, key)) {
        return refuse(401, "unknown relay or bad signature");
    }
    if (std::abs(hb->ts - now) > kHeartbeatSkewSeconds) return refuse(401, "heartbeat clock too far off");
    auto last = store_->last_heartbeat_ts(hb->relay_id);
    if (!last) return refuse(503, "store unavailable");
    if (hb->ts < last.value()) return refuse(401, "heartbeat replayed");
    // seen_at takes the service's clock, which decides liveness; the relay's own time goes to
    // last_ts, which is compared only with its later heartbeats.
    PresenceRecord p{hb->relay_id, now, hb->draining, hb->load, hb->version, hb->ts};
    if (auto r = store_->record_presence(p); !r) return refuse(503, "store unavailable");
    // A relay leaving is off the list at once, not when the cached list runs out.
    if (hb->draining) pops_cached_at_ = -1;
    auto entries = store_->revocations_after(hb->cursor, kPageEntries);
    if (!entries) return refuse(503, "store unavailable");
    const fleet::FeedPage page{hb->cursor, now, std::move(entries.value())};
    // encode_page gives JSON text; parsing it nests the page as a value instead of an escaped
    // string.
    return answer(Reply{200, nlohmann::json{{"now", now}, {"page", nlohmann::json::parse(fleet::encode_page(page, feed_key_))}}.dump()});
}

std::optional<std::vector<LivePop>> FleetService::live_pops(int64_t now) {
    std::lock_guard lock(m_);
    if (pops_cached_at_ >= 0 && now - pops_cached_at_ < kPopsCacheSeconds) return pops_cache_;
    auto relays = store_->relays();
    auto seen = store_->presence();
    // A failed read leaves the old cache and its time untouched, so the next call tries the store
    // again.
    if (!relays || !seen) return std::nullopt;
    pops_cache_ = choose_live_pops(relays.value(), seen.value(), now);
    if (locate_)
        for (auto& p : pops_cache_) p.place = locate_(p.pop.host);
    pops_cached_at_ = now;
    return pops_cache_;
}

}  // namespace corvane::service
