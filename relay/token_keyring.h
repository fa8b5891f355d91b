// The fleet keys a relay checks minted tokens with, one per generation, and what a minted
// token's id needs to be admitted: a known generation, a good tag, a date not long past, and
// no revocation that names it.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/crypto/minted_token.h"
#include "core/result.h"

namespace corvane::relay {

class FleetKeyring {
public:
    // One key per line: "GENERATION HEX64"; blank lines and '#' comments ignored. Keys of
    // several generations may be listed (a rotation in progress).
    static Result<FleetKeyring> parse(std::string_view text);
    static Result<FleetKeyring> load(const std::string& path);

    const core::FleetKey* key(uint16_t generation) const;
    void add(uint16_t generation, const core::FleetKey& key) { keys_[generation] = key; }
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    // The newest generation; 0 when empty.
    uint16_t newest() const { return keys_.empty() ? 0 : keys_.rbegin()->first; }

private:
    std::map<uint16_t, core::FleetKey> keys_;
};

// What the revocation feed has said so far.
struct RevokedSet {
    std::set<uint32_t> serials;
    std::set<uint32_t> accounts;
    std::set<uint16_t> generations;
    bool names(const core::MintedTerms& t) const {
        return serials.count(t.serial) || accounts.count(t.account) || generations.count(t.generation);
    }
    size_t size() const { return serials.size() + accounts.size() + generations.size(); }
};

// Seconds a token is still taken past its expiry: clocks of the service and relays differ.
inline constexpr int64_t kExpirySkewSeconds = 300;

// Whether a minted id with a good tag is still taken: refused (Auth) as "expired" or "revoked".
Result<Unit> minted_terms_admitted(const core::MintedTerms& terms, const RevokedSet& revoked, int64_t now_unix,
                                   int64_t skew_s = kExpirySkewSeconds);

// The carrier secret of a minted id, or why it is refused (Auth): "not a minted id",
// "unknown generation", "bad tag", "expired", "revoked". Pure: `now_unix` is the caller's.
Result<core::Digest> check_minted_id(const core::MintedId& id, const FleetKeyring& keys, const RevokedSet& revoked,
                                     int64_t now_unix, int64_t skew_s = kExpirySkewSeconds);

}  // namespace corvane::relay
