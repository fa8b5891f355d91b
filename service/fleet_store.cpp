#include "service/fleet_store.h"

#include <sqlite3.h>

#include <functional>

namespace corvane::service {
namespace {

// Each step takes the schema from version i to i + 1; never edited once released.
const char* const kMigrations[] = {
    "CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, created_at BIGINT NOT NULL);"
    "CREATE TABLE tokens (serial INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),"
    " generation INTEGER NOT NULL, expires_at BIGINT NOT NULL, minted_at BIGINT NOT NULL);"
    "CREATE TABLE revocations (seq BIGINT PRIMARY KEY, kind TEXT NOT NULL, value BIGINT NOT NULL,"
    " revoked_at BIGINT NOT NULL);"
    "CREATE TABLE relays (id TEXT PRIMARY KEY, region TEXT NOT NULL, host TEXT NOT NULL, public_key TEXT NOT NULL);"
    "CREATE TABLE presence (relay_id TEXT PRIMARY KEY REFERENCES relays(id), seen_at BIGINT NOT NULL,"
    " draining INTEGER NOT NULL, load DOUBLE PRECISION NOT NULL, version TEXT NOT NULL, last_ts BIGINT NOT NULL);",
};

const char* kind_text(fleet::RevokeKind k) {
    switch (k) {
        case fleet::RevokeKind::Serial: return "serial";
        case fleet::RevokeKind::Account: return "account";
        case fleet::RevokeKind::Generation: return "generation";
    }
    return "";
}

// One prepared statement, finalised when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    ~Statement() { sqlite3_finalize(st_); }
    bool ok() const { return rc_ == SQLITE_OK; }
    Statement& bind(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Statement& bind(int i, double v) {
        sqlite3_bind_double(st_, i, v);
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        sqlite3_bind_text(st_, i, v.c_str(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(st_); }
    int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
    double real(int col) const { return sqlite3_column_double(st_, col); }
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }
    Error error(const std::string& what) const {
        return make_error(ErrorCategory::Io, what + ": " + sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    int rc_;
};

}  // namespace

Result<std::unique_ptr<FleetStore>> FleetStore::open(const std::string& path, bool presence_only) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return make_error(ErrorCategory::Io, "cannot open store " + path + ": " + why);
    }
    // Several processes (service instances, the admin command) share one file: wait for a lock.
    sqlite3_busy_timeout(db, 5000);
    std::unique_ptr<FleetStore> store(new FleetStore(db));
    if (auto r = store->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r) return r.error();
    if (auto r = store->migrate(); !r) return r.error();
    if (presence_only)
        if (auto r = store->exec("PRAGMA synchronous=NORMAL;"); !r) return r.error();
    return store;
}

FleetStore::~FleetStore() { sqlite3_close(db_); }

Result<Unit> FleetStore::exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string why = msg ? msg : "unknown error";
        sqlite3_free(msg);
        return make_error(ErrorCategory::Io, "store: " + why);
    }
    return Unit{};
}

int FleetStore::schema_version() const {
    Statement st(db_, "SELECT version FROM schema_version");
    return st.ok() && st.step() == SQLITE_ROW ? int(st.integer(0)) : 0;
}

Result<Unit> FleetStore::migrate() {
    if (auto r = exec("BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"
                      "INSERT INTO schema_version SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM schema_version);");
        !r) {
        return r;
    }
    const int have = schema_version();
    const int want = int(std::size(kMigrations));
    if (have > want) {
        (void)exec("ROLLBACK");
        return make_error(ErrorCategory::Config, "store schema " + std::to_string(have) + " is newer than this program's");
    }
    for (int v = have; v < want; ++v) {
        if (auto r = exec(std::string(kMigrations[v]) + "UPDATE schema_version SET version = " + std::to_string(v + 1) + ";");
            !r) {
            (void)exec("ROLLBACK");
            return r;
        }
    }
    return exec("COMMIT");
}

Result<uint32_t> FleetStore::account_id(const std::string& account) const {
    Statement st(db_, "SELECT id FROM accounts WHERE name = ?");
    st.bind(1, account);
    const int rc = st.step();
    if (rc == SQLITE_ROW) return uint32_t(st.integer(0));
    if (rc == SQLITE_DONE) return make_error(ErrorCategory::Config, "no account " + account);
    return st.error("account lookup");
}

Result<MintedRecord> FleetStore::record_mint(const std::string& account, uint16_t generation, int64_t expires_at,
                                             int64_t now) {
    if (auto r = exec("BEGIN IMMEDIATE"); !r) return r.error();
    const auto fail = [this](Error e) -> Result<MintedRecord> {
        (void)exec("ROLLBACK");
        return e;
    };
    {
        Statement st(db_, "INSERT INTO accounts (name, created_at) VALUES (?, ?) ON CONFLICT (name) DO NOTHING");
        st.bind(1, account).bind(2, now);
        if (st.step() != SQLITE_DONE) return fail(st.error("account"));
    }
    auto id = account_id(account);
    if (!id) return fail(id.error());
    MintedRecord rec{0, id.value(), expires_at};
    {
        Statement st(db_,
                     "INSERT INTO tokens (serial, account_id, generation, expires_at, minted_at)"
                     " SELECT COALESCE(MAX(serial), 0) + 1, ?, ?, ?, ? FROM tokens RETURNING serial");
        st.bind(1, int64_t(rec.account_id)).bind(2, int64_t(generation)).bind(3, expires_at).bind(4, now);
        if (st.step() != SQLITE_ROW) return fail(st.error("token"));
        rec.serial = uint32_t(st.integer(0));
    }
    if (auto r = exec("COMMIT"); !r) return fail(r.error());
    return rec;
}

Result<uint64_t> FleetStore::revoke(fleet::RevokeKind kind, uint32_t value, int64_t now) {
    // The next seq is taken inside the write lock, so commit order is seq order: a relay that
    // has seen seq 11 can never miss a 10 committed after it.
    Statement st(db_,
                 "INSERT INTO revocations (seq, kind, value, revoked_at)"
                 " SELECT COALESCE(MAX(seq), 0) + 1, ?, ?, ? FROM revocations RETURNING seq");
    st.bind(1, std::string(kind_text(kind))).bind(2, int64_t(value)).bind(3, now);
    if (st.step() != SQLITE_ROW) return st.error("revocation");
    return uint64_t(st.integer(0));
}

Result<std::vector<fleet::Revocation>> FleetStore::revocations_after(uint64_t after, size_t limit) const {
    Statement st(db_, "SELECT seq, kind, value FROM revocations WHERE seq > ? ORDER BY seq LIMIT ?");
    st.bind(1, int64_t(after)).bind(2, int64_t(limit));
    std::vector<fleet::Revocation> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        fleet::Revocation r;
        r.seq = uint64_t(st.integer(0));
        const std::string kind = st.text(1);
        r.kind = kind == "serial" ? fleet::RevokeKind::Serial
                 : kind == "account" ? fleet::RevokeKind::Account
                                     : fleet::RevokeKind::Generation;
        r.value = uint32_t(st.integer(2));
        out.push_back(r);
    }
    if (rc != SQLITE_DONE) return st.error("revocations");
    return out;
}

Result<Unit> FleetStore::add_relay(const RelayRecord& relay) {
    Statement st(db_,
                 "INSERT INTO relays (id, region, host, public_key) VALUES (?, ?, ?, ?)"
                 " ON CONFLICT (id) DO UPDATE SET region = excluded.region, host = excluded.host,"
                 " public_key = excluded.public_key");
    st.bind(1, relay.id).bind(2, relay.region).bind(3, relay.host).bind(4, relay.public_key);
    if (st.step() != SQLITE_DONE) return st.error("relay");
    return Unit{};
}

Result<std::vector<RelayRecord>> FleetStore::relays() const {
    Statement st(db_, "SELECT id, region, host, public_key FROM relays ORDER BY id");
    std::vector<RelayRecord> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
    if (rc != SQLITE_DONE) return st.error("relays");
    return out;
}

Result<std::optional<RelayRecord>> FleetStore::relay(const std::string& id) const {
    Statement st(db_, "SELECT id, region, host, public_key FROM relays WHERE id = ?");
    st.bind(1, id);
    const int rc = st.step();
    if (rc == SQLITE_ROW) return std::optional<RelayRecord>(RelayRecord{st.text(0), st.text(1), st.text(2), st.text(3)});
    if (rc == SQLITE_DONE) return std::optional<RelayRecord>();
    return st.error("relay");
}

Result<Unit> FleetStore::record_presence(const PresenceRecord& p) {
    Statement st(db_,
                 "INSERT INTO presence (relay_id, seen_at, draining, load, version, last_ts) VALUES (?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT (relay_id) DO UPDATE SET seen_at = excluded.seen_at, draining = excluded.draining,"
                 " load = excluded.load, version = excluded.version, last_ts = excluded.last_ts");
    st.bind(1, p.relay_id).bind(2, p.seen_at).bind(3, int64_t(p.draining)).bind(4, p.load).bind(5, p.version).bind(6, p.last_ts);
    if (st.step() != SQLITE_DONE) return st.error("presence");
    return Unit{};
}

Result<int64_t> FleetStore::last_heartbeat_ts(const std::string& relay_id) const {
    Statement st(db_, "SELECT last_ts FROM presence WHERE relay_id = ?");
    st.bind(1, relay_id);
    const int rc = st.step();
    if (rc == SQLITE_ROW) return st.integer(0);
    if (rc == SQLITE_DONE) return int64_t(0);
    return st.error("presence");
}

Result<std::vector<PresenceRecord>> FleetStore::presence() const {
    Statement st(db_, "SELECT relay_id, seen_at, draining, load, version, last_ts FROM presence ORDER BY relay_id");
    std::vector<PresenceRecord> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        out.push_back({st.text(0), st.integer(1), st.integer(2) != 0, st.real(3), st.text(4), st.integer(5)});
    }
    if (rc != SQLITE_DONE) return st.error("presence");
    return out;
}

}  // namespace corvane::service
