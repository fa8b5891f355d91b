// The fleet's state: accounts, minted tokens (ids and audit only, never secrets), the ordered
// revocation list, registered relays and their last heartbeats. SQLite on one machine,
// PostgreSQL for several service instances; one schema and one set of queries for both.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "relay/fleet/revocation_feed.h"
#include "service/sql_db.h"

namespace corvane::service {

struct MintedRecord {
    uint32_t serial = 0;
    uint32_t account_id = 0;
    int64_t expires_at = 0;
};

struct RelayRecord {
    std::string id;
    std::string region;
    std::string host;
    std::string public_key;  // Ed25519, hex
};

struct PresenceRecord {
    std::string relay_id;
    int64_t seen_at = 0;
    bool draining = false;
    double load = 0;
    std::string version;
    int64_t last_ts = 0;  // the relay's own clock on its last heartbeat
};

class FleetStore {
public:
    // `spec`: an SQLite file, or "postgresql://…". Opens (an SQLite file is created when
    // missing) and brings the schema to the newest version. `presence_only` connections (the
    // service's) do not wait for the disk on each commit: heartbeats are soft state, resent in
    // seconds; revocations and tokens are written by corvane-admin, which waits.
    static Result<std::unique_ptr<FleetStore>> open(const std::string& spec, bool presence_only = false);
    ~FleetStore();
    FleetStore(const FleetStore&) = delete;
    FleetStore& operator=(const FleetStore&) = delete;

    int schema_version() const;

    // A new serial for the account (made when new) and generation; the caller mints the token.
    Result<MintedRecord> record_mint(const std::string& account, uint16_t generation, int64_t expires_at, int64_t now);
    Result<uint32_t> account_id(const std::string& account) const;
    // Appends a revocation; its seq is one past the last, in commit order.
    Result<uint64_t> revoke(fleet::RevokeKind kind, uint32_t value, int64_t now);
    Result<std::vector<fleet::Revocation>> revocations_after(uint64_t after, size_t limit) const;

    Result<Unit> add_relay(const RelayRecord& relay);
    Result<std::vector<RelayRecord>> relays() const;
    Result<std::optional<RelayRecord>> relay(const std::string& id) const;
    Result<Unit> record_presence(const PresenceRecord& p);
    Result<std::vector<PresenceRecord>> presence() const;
    // The relay's clock on its last heartbeat; 0 when never heard.
    Result<int64_t> last_heartbeat_ts(const std::string& relay_id) const;

private:
    explicit FleetStore(std::unique_ptr<SqlDb> db) : db_(std::move(db)) {}
    Result<Unit> migrate();
    std::unique_ptr<SqlDb> db_;
};

}  // namespace corvane::service
