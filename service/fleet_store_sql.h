// The fleet store's schema and queries, one text for SQLite and PostgreSQL alike. Parameters
// are written '?'; the PostgreSQL store numbers them ($1, $2...) before sending. A parameter in
// a SELECT list is cast, since PostgreSQL would take it for text.
#pragma once

namespace corvane::service::sql {

// Each step takes the schema from version i to i + 1; never edited once released.
inline const char* const kMigrations[] = {
    "CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, created_at BIGINT NOT NULL);"
    "CREATE TABLE tokens (serial INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),"
    " generation INTEGER NOT NULL, expires_at BIGINT NOT NULL, minted_at BIGINT NOT NULL);"
    "CREATE TABLE revocations (seq BIGINT PRIMARY KEY, kind TEXT NOT NULL, value BIGINT NOT NULL,"
    " revoked_at BIGINT NOT NULL);"
    "CREATE TABLE relays (id TEXT PRIMARY KEY, region TEXT NOT NULL, host TEXT NOT NULL, public_key TEXT NOT NULL);"
    "CREATE TABLE presence (relay_id TEXT PRIMARY KEY REFERENCES relays(id), seen_at BIGINT NOT NULL,"
    " draining INTEGER NOT NULL, load DOUBLE PRECISION NOT NULL, version TEXT NOT NULL, last_ts BIGINT NOT NULL);",
};

inline constexpr const char* kCreateVersion = "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
// Adds the single row only when the table is empty, so a restart does not reset the version.
inline constexpr const char* kSeedVersion =
    "INSERT INTO schema_version SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM schema_version)";
inline constexpr const char* kVersion = "SELECT version FROM schema_version";
// Needs no WHERE because the table holds one row; being an UPDATE, it would change nothing if
// kSeedVersion had not run first.
inline constexpr const char* kSetVersion = "UPDATE schema_version SET version = ?";
// MAX over an empty table is NULL, which COALESCE makes 0, so the first id is 1; after 7 comes 8.
// `WHERE true` is for SQLite, whose parser would otherwise take ON CONFLICT for a join's ON. A
// known name keeps its id and created_at.
inline constexpr const char* kAddAccount = "INSERT INTO accounts (id, name, created_at)"
                                           " SELECT COALESCE(MAX(id), 0) + 1, CAST(? AS TEXT), CAST(? AS BIGINT) FROM accounts WHERE true"
                                           " ON CONFLICT (name) DO NOTHING";
inline constexpr const char* kAccountId = "SELECT id FROM accounts WHERE name = ?";
// The aggregate yields one row even when tokens is empty, so the first token is inserted too, with
// serial 1. Two writers reading the same MAX would pick the same serial, hence the transaction in
// record_mint.
inline constexpr const char* kAddToken = "INSERT INTO tokens (serial, account_id, generation, expires_at, minted_at)"
                                         " SELECT COALESCE(MAX(serial), 0) + 1, CAST(? AS BIGINT), CAST(? AS BIGINT),"
                                         " CAST(? AS BIGINT), CAST(? AS BIGINT) FROM tokens RETURNING serial";
// Numbers rows as kAddToken does, but here the order matters as well: relays use seq as their
// cursor.
inline constexpr const char* kRevoke = "INSERT INTO revocations (seq, kind, value, revoked_at)"
                                       " SELECT COALESCE(MAX(seq), 0) + 1, CAST(? AS TEXT), CAST(? AS BIGINT),"
                                       " CAST(? AS BIGINT) FROM revocations RETURNING seq";
// The bound is exclusive, so a cursor of 0 starts at seq 1. ORDER BY makes LIMIT keep the lowest
// numbers: with a limit of 1000, cursor 1000 gives at most 1001 to 2000 and skips none.
inline constexpr const char* kRevocationsAfter =
    "SELECT seq, kind, value FROM revocations WHERE seq > ? ORDER BY seq LIMIT ?";
// Registering an id again replaces its region, host and key in place, so its presence row stays
// valid.
inline constexpr const char* kAddRelay = "INSERT INTO relays (id, region, host, public_key) VALUES (?, ?, ?, ?)"
                                         " ON CONFLICT (id) DO UPDATE SET region = excluded.region, host = excluded.host,"
                                         " public_key = excluded.public_key";
inline constexpr const char* kRelays = "SELECT id, region, host, public_key FROM relays ORDER BY id";
inline constexpr const char* kRelay = "SELECT id, region, host, public_key FROM relays WHERE id = ?";
// One row per relay, overwritten by each heartbeat; no history is kept.
inline constexpr const char* kRecordPresence =
    "INSERT INTO presence (relay_id, seen_at, draining, load, version, last_ts) VALUES (?, ?, ?, ?, ?, ?)"
    " ON CONFLICT (relay_id) DO UPDATE SET seen_at = excluded.seen_at, draining = excluded.draining,"
    " load = excluded.load, version = excluded.version, last_ts = excluded.last_ts";
inline constexpr const char* kLastTs = "SELECT last_ts FROM presence WHERE relay_id = ?";
// The fixed order also settles ties: choose_live_pops sorts stably, so relays of equal load stay
// in relay_id order.
inline constexpr const char* kPresence =
    "SELECT relay_id, seen_at, draining, load, version, last_ts FROM presence ORDER BY relay_id";

}  // namespace corvane::service::sql
