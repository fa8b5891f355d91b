// The service's side of the fleet: heartbeats from registered relays (answered with the next
// signed revocation page) and the live relay list built from them.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "relay/fleet/revocation_feed.h"
#include "service/config.h"
#include "service/fleet_store.h"
#include "service/geo_point.h"
#include "service/pops.h"

namespace corvane::service {

// A relay counts as live this long after its last heartbeat (the service's clock).
inline constexpr int64_t kLiveSeconds = 15;
// The most the relays' clocks may differ from the service's on a heartbeat.
inline constexpr int64_t kHeartbeatSkewSeconds = 30;
// Past this share of its budgets a relay is left out, unless that would leave no relay.
inline constexpr double kOverloaded = 0.85;
// The app races every entry; a handful is enough.
inline constexpr size_t kPopsServed = 6;
// Relays this close to one another, seen from the caller, count as equally near; the least
// loaded of them goes first.
inline constexpr double kNearBandKm = 1000;
inline constexpr size_t kPageEntries = 1000;
// The live list is rebuilt at most once a second: the app asks far more often than it changes.
inline constexpr int64_t kPopsCacheSeconds = 1;

struct LivePop {
    PopPreset pop;
    double load = 0;
    std::optional<GeoPoint> place;  // where the geo data puts the relay's address
};

// Where the geo data puts a relay's "host:port"; nullopt when it does not know.
using LocateHost = std::function<std::optional<GeoPoint>(const std::string& host)>;

// Pure: every relay that may be listed, least loaded first.
std::vector<LivePop> choose_live_pops(const std::vector<RelayRecord>& relays, const std::vector<PresenceRecord>& seen,
                                      int64_t now);
// Pure: the handful to serve a caller at `caller`: nearest first in bands of kNearBandKm, least
// loaded first within a band, relays of unknown place last. An unknown caller gets the least
// loaded.
std::vector<LivePop> nearest_first(std::vector<LivePop> pops, std::optional<GeoPoint> caller);
std::string live_pops_body(const std::vector<LivePop>& pops);

class FleetService {
public:
    static Result<std::unique_ptr<FleetService>> open(const FleetSettings& settings);

    struct Reply {
        int status = 200;
        std::string body;
    };
    Reply heartbeat(std::string_view body, std::string_view signature, int64_t now);
    // Told the status of every heartbeat answered; set before serving.
    void on_heartbeat(std::function<void(int)> observer) { observer_ = std::move(observer); }
    // Set before serving: how relays are placed on the map.
    void locate_with(LocateHost locate) { locate_ = std::move(locate); }
    // The relays that may be listed (see choose_live_pops), placed; nullopt when the store
    // cannot be read (the static list is served then).
    std::optional<std::vector<LivePop>> live_pops(int64_t now);

private:
    std::mutex m_;  // one connection to the store, used by one worker at a time
    std::unique_ptr<FleetStore> store_;
    fleet::FeedSecretKey feed_key_{};
    std::function<void(int)> observer_;
    LocateHost locate_;
    std::vector<LivePop> pops_cache_;  // under m_
    int64_t pops_cached_at_ = -1;
    Reply answer(Reply r);
};

}  // namespace corvane::service
