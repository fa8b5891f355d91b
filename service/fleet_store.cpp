/*
 * Keeps accounts, tokens, revocations, relays and presence in a SQL database, turning text rows
 * into records and failed queries into error results. Opening a store migrates it first, so the
 * other methods can count on the current tables. Minting and revoking run as explicit
 * transactions, because each takes a new key from the highest one present; the relay and presence
 * writes are single upserts. Rows are read by column position, so each reader depends on the
 * column order of its query in fleet_store_sql.h.
 */
#include "service/fleet_store.h"

#include "service/fleet_store_sql.h"

namespace corvane::service {
namespace {

// These words are what the kind column stores, and revocations_after turns them back; a changed
// word would misread rows already written.
const char* kind_text(fleet::RevokeKind k) {
    switch (k) {
        case fleet::RevokeKind::Serial: return "serial";
        case fleet::RevokeKind::Account: return "account";
        case fleet::RevokeKind::Generation: return "generation";
    }
    return "";
}

// Empty text counts as 0, but text that does not start with a number makes std::stoll throw.
int64_t num(const std::string& s) { return s.empty() ? 0 : std::stoll(s); }

}  // namespace

Result<std::unique_ptr<FleetStore>> FleetStore::open(const std::string& spec, bool presence_only) {
    auto db = open_sql_db(spec, presence_only);
    if (!db) return db.error();
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<FleetStore> store(new FleetStore(std::move(db.value())));
    if (auto r = store->migrate(); !r) return r.error();
    return store;
}

FleetStore::~FleetStore() = default;

// A failed query and an empty table both give 0, the same as a store with no migration applied.
int FleetStore::schema_version() const {
    auto rows = db_->query(sql::kVersion, {});
    return rows && !rows->empty() ? int(num(rows->front()[0])) : 0;
}

Result<Unit> FleetStore::migrate() {
    // Two instances starting at once may both create the table (PostgreSQL then fails one of
    // them even with IF NOT EXISTS); the second try finds it made.
    if (auto r = db_->script(sql::kCreateVersion); !r)
        if (auto again = db_->script(sql::kCreateVersion); !again) return again;
    if (auto r = db_->begin_write("schema_version"); !r) return r;
    // The outcome of ROLLBACK is dropped so that the caller gets the error that caused it.
    const auto rollback = [this](Error e) -> Result<Unit> {
        (void)db_->script("ROLLBACK");
        return e;
    };
    if (auto r = db_->query(sql::kSeedVersion, {}); !r) return rollback(r.error());
    // Read after begin_write, so that an instance starting at the same time cannot act on a
    // version this one is about to change.
    const int have = schema_version();
    const int want = int(std::size(sql::kMigrations));
    // With one migration known, want is 1 and a store at version 2 is refused untouched, since its
    // tables may not fit these queries.
    if (have > want)
        return rollback(make_error(ErrorCategory::Config,
                                   "store schema " + std::to_string(have) + " is newer than this program's"));
    // A new store has version 0 and runs step 0, which makes it 1; a current store skips the loop.
    // All steps share one transaction, so a failure part way leaves the old version and tables.
    for (int v = have; v < want; ++v) {
        if (auto r = db_->script(sql::kMigrations[v]); !r) return rollback(r.error());
        if (auto r = db_->query(sql::kSetVersion, {int64_t(v + 1)}); !r) return rollback(r.error());
    }
    return db_->script("COMMIT");
}

Result<uint32_t> FleetStore::account_id(const std::string& account) const {
    auto rows = db_->query(sql::kAccountId, {account});
    if (!rows) return rows.error();
    if (rows->empty()) return make_error(ErrorCategory::Config, "no account " + account);
    return uint32_t(num(rows->front()[0]));
}

// Account and token are written in one transaction: if the token fails, an account made for it
// goes too.
Result<MintedRecord> FleetStore::record_mint(const std::string& account, uint16_t generation, int64_t expires_at,
                                             int64_t now) {
    if (auto r = db_->begin_write("tokens"); !r) return r.error();
    const auto fail = [this](Error e) -> Result<MintedRecord> {
        (void)db_->script("ROLLBACK");
        return e;
    };
    // Accounts are locked too: both tables take keys as MAX + 1.
    if (auto r = db_->query(sql::kAddAccount, {account, now}); !r) return fail(r.error());
    // The insert does nothing for a known name and returns no id, so the id is looked up in either
    // case.
    auto id = account_id(account);
    if (!id) return fail(id.error());
    auto rows = db_->query(sql::kAddToken, {int64_t(id.value()), int64_t(generation), expires_at, now});
    if (!rows || rows->empty()) return fail(rows ? make_error(ErrorCategory::Io, "store: no serial") : rows.error());
    if (auto r = db_->script("COMMIT"); !r) return fail(r.error());
    // The serial leaves this method only after COMMIT has succeeded, so a token is not minted for
    // a row that was rolled back.
    return MintedRecord{uint32_t(num(rows->front()[0])), id.value(), expires_at};
}

Result<uint64_t> FleetStore::revoke(fleet::RevokeKind kind, uint32_t value, int64_t now) {
    // The next seq is taken under the write lock, so commit order is seq order: a relay that
    // has seen seq 11 can never miss a 10 committed after it.
    if (auto r = db_->begin_write("revocations"); !r) return r.error();
    auto rows = db_->query(sql::kRevoke, {std::string(kind_text(kind)), int64_t(value), now});
    // No row without an error is still a failure, because the caller needs the seq that RETURNING
    // should give.
    if (!rows || rows->empty()) {
        (void)db_->script("ROLLBACK");
        return rows ? make_error(ErrorCategory::Io, "store: no seq") : rows.error();
    }
    if (auto r = db_->script("COMMIT"); !r) return r.error();
    return uint64_t(num(rows->front()[0]));
}

Result<std::vector<fleet::Revocation>> FleetStore::revocations_after(uint64_t after, size_t limit) const {
    auto rows = db_->query(sql::kRevocationsAfter, {int64_t(after), int64_t(limit)});
    if (!rows) return rows.error();
    std::vector<fleet::Revocation> out;
    for (const auto& row : rows.value()) {
        fleet::Revocation r;
        r.seq = uint64_t(num(row[0]));
        // Any word other than the first two reads as Generation, so a new kind needs a branch here
        // as well as in kind_text.
        r.kind = row[1] == "serial" ? fleet::RevokeKind::Serial
                 : row[1] == "account" ? fleet::RevokeKind::Account
                                       : fleet::RevokeKind::Generation;
        r.value = uint32_t(num(row[2]));
        out.push_back(r);
    }
    return out;
}

Result<Unit> FleetStore::add_relay(const RelayRecord& relay) {
    auto r = db_->query(sql::kAddRelay, {relay.id, relay.region, relay.host, relay.public_key});
    if (!r) return r.error();
    return Unit{};
}

Result<std::vector<RelayRecord>> FleetStore::relays() const {
    auto rows = db_->query(sql::kRelays, {});
    if (!rows) return rows.error();
    std::vector<RelayRecord> out;
    for (const auto& r : rows.value()) out.push_back({r[0], r[1], r[2], r[3]});
    return out;
}

// Two levels of absence: an error means the store could not be read, an empty optional that no
// such relay is registered. FleetService::heartbeat answers 503 to the first and 401 to the
// second.
Result<std::optional<RelayRecord>> FleetStore::relay(const std::string& id) const {
    auto rows = db_->query(sql::kRelay, {id});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<RelayRecord>();
    const auto& r = rows->front();
    return std::optional<RelayRecord>(RelayRecord{r[0], r[1], r[2], r[3]});
}

Result<Unit> FleetStore::record_presence(const PresenceRecord& p) {
    auto r = db_->query(sql::kRecordPresence, {p.relay_id, p.seen_at, int64_t(p.draining), p.load, p.version, p.last_ts});
    if (!r) return r.error();
    return Unit{};
}

Result<int64_t> FleetStore::last_heartbeat_ts(const std::string& relay_id) const {
    auto rows = db_->query(sql::kLastTs, {relay_id});
    if (!rows) return rows.error();
    // 0 lets the first heartbeat of a new relay pass the replay check, as there is no earlier time
    // to compare with.
    return rows->empty() ? int64_t(0) : num(rows->front()[0]);
}

Result<std::vector<PresenceRecord>> FleetStore::presence() const {
    auto rows = db_->query(sql::kPresence, {});
    if (!rows) return rows.error();
    std::vector<PresenceRecord> out;
    for (const auto& r : rows.value()) out.push_back({r[0], num(r[1]), num(r[2]) != 0, std::stod(r[3]), r[4], num(r[5])});
    return out;
}

}  // namespace corvane::service
