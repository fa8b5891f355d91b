/*
 * Opens one connection to SQLite or PostgreSQL and makes both behave alike: statements take '?'
 * parameters and values come back as text, with NULL as an empty string. open_sql_db picks the
 * backend from the spec, applies the session settings and returns an owner whose destructor closes
 * the connection. Failures become Io errors with the library's own message, copied before the
 * object that holds it is released. The PostgreSQL side also rewrites placeholders and, after a
 * dropped connection, resets it and sends the text again.
 */
#include "service/sql_db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

namespace corvane::service {
namespace {

class SqliteDb final : public SqlDb {
public:
    explicit SqliteDb(sqlite3* db) : db_(db) {}
    ~SqliteDb() override { sqlite3_close(db_); }

    Result<std::vector<SqlRow>> query(const char* sql, const std::vector<SqlValue>& params) override {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return fault();
        for (size_t i = 0; i < params.size(); ++i) {
            const int n = int(i + 1);
            if (auto* v = std::get_if<int64_t>(&params[i])) sqlite3_bind_int64(st, n, *v);
            else if (auto* d = std::get_if<double>(&params[i])) sqlite3_bind_double(st, n, *d);
            else {
                const auto& s = std::get<std::string>(params[i]);
                // The byte length is passed along, and SQLITE_TRANSIENT makes SQLite take its own
                // copy of the text.
                sqlite3_bind_text(st, n, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
            }
        }
        std::vector<SqlRow> rows;
        int rc;
        // Stops on any code but SQLITE_ROW; rc then tells a finished statement, SQLITE_DONE, from
        // a failed one.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            SqlRow row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const auto* t = sqlite3_column_text(st, c);
                // SQLite gives a null pointer for NULL, and its text buffer does not outlive the
                // next step, so the value is copied here.
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        // Finalizing a statement whose step failed reports the same failure again, so fault()
        // still finds its message on the connection.
        if (rc != SQLITE_DONE) return fault();
        return rows;
    }

    Result<Unit> script(const std::string& sql) override {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string why = msg ? msg : "unknown error";
            sqlite3_free(msg);
            return make_error(ErrorCategory::Io, "store: " + why);
        }
        return Unit{};
    }

    // SQLite's write lock covers the whole database, so the table name is not needed. Taking it at
    // BEGIN, not at the first write, keeps another writer from getting in between reading MAX and
    // inserting.
    Result<Unit> begin_write(const char*) override { return script("BEGIN IMMEDIATE"); }

private:
    Error fault() const { return make_error(ErrorCategory::Io, std::string("store: ") + sqlite3_errmsg(db_)); }
    sqlite3* db_;
};

class PgDb final : public SqlDb {
public:
    explicit PgDb(PGconn* c) : c_(c) {}
    ~PgDb() override { PQfinish(c_); }

    Result<std::vector<SqlRow>> query(const char* sql, const std::vector<SqlValue>& params) override {
        // '?' to $1, $2...: the queries carry no '?' of their own.
        std::string text;
        // Numbers the placeholders from 1: "a = ? AND b = ?" becomes "a = $1 AND b = $2".
        int n = 0;
        for (const char* p = sql; *p; ++p) {
            if (*p == '?') text += "$" + std::to_string(++n);
            else text += *p;
        }
        std::vector<std::string> values;
        for (const auto& v : params) {
            if (auto* i = std::get_if<int64_t>(&v)) values.push_back(std::to_string(*i));
            else if (auto* d = std::get_if<double>(&v)) values.push_back(std::to_string(*d));
            else values.push_back(std::get<std::string>(v));
        }
        std::vector<const char*> ptrs;
        // Collected only once values is complete, since a growing vector moves its strings and
        // would leave earlier pointers dangling.
        for (const auto& v : values) ptrs.push_back(v.c_str());
        PGresult* r = PQexecParams(c_, text.c_str(), int(ptrs.size()), nullptr, ptrs.data(), nullptr, nullptr, 0);
        if (PQstatus(c_) == CONNECTION_BAD && reconnect()) {
            // The server restarted: one more try on a fresh connection.
            PQclear(r);
            r = PQexecParams(c_, text.c_str(), int(ptrs.size()), nullptr, ptrs.data(), nullptr, nullptr, 0);
        }
        const auto status = PQresultStatus(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            std::string why = PQresultErrorMessage(r);
            PQclear(r);
            return make_error(ErrorCategory::Io, "store: " + why);
        }
        std::vector<SqlRow> rows;
        for (int i = 0; i < PQntuples(r); ++i) {
            SqlRow row;
            for (int c = 0; c < PQnfields(r); ++c) row.emplace_back(PQgetvalue(r, i, c));
            rows.push_back(std::move(row));
        }
        PQclear(r);
        return rows;
    }

    Result<Unit> script(const std::string& sql) override {
        // PQexec runs the statements in order, stops at the first that fails and returns only the
        // last result.
        PGresult* r = PQexec(c_, sql.c_str());
        if (PQstatus(c_) == CONNECTION_BAD && reconnect()) {
            PQclear(r);
            r = PQexec(c_, sql.c_str());
        }
        const auto status = PQresultStatus(r);
        std::string why = PQresultErrorMessage(r);
        PQclear(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return make_error(ErrorCategory::Io, "store: " + why);
        return Unit{};
    }

    // EXCLUSIVE mode holds off other writers but still lets plain SELECTs read the table. A table
    // name cannot be a bound parameter, so it is joined into the text.
    Result<Unit> begin_write(const char* table) override {
        return script(std::string("BEGIN; LOCK TABLE ") + table + " IN EXCLUSIVE MODE");
    }

private:
    bool reconnect() {
        // A reset starts a new session with the same connection parameters. Whatever SET had
        // changed is gone, so the relaxed setting is issued again.
        PQreset(c_);
        if (PQstatus(c_) != CONNECTION_OK) return false;
        if (relaxed_) PQclear(PQexec(c_, "SET synchronous_commit = off"));
        return true;
    }
    PGconn* c_;

public:
    bool relaxed_ = false;
};

}  // namespace

Result<std::unique_ptr<SqlDb>> open_sql_db(const std::string& spec, bool relaxed) {
    if (spec.starts_with("postgresql://") || spec.starts_with("postgres://")) {
        PGconn* c = PQconnectdb(spec.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            std::string why = PQerrorMessage(c);
            PQfinish(c);
            return make_error(ErrorCategory::Io, "cannot reach the store: " + why);
        }
        // Notices ("already exists, skipping") are not errors and not for the operator's terminal.
        PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
        auto* pg = new PgDb(c);
        // Set before the script below runs, so that a reconnect during that script already
        // restores the setting.
        pg->relaxed_ = relaxed;
        std::unique_ptr<SqlDb> db(pg);
        if (relaxed)
            if (auto r = db->script("SET synchronous_commit = off"); !r) return r.error();
        return db;
    }
    sqlite3* s = nullptr;
    if (sqlite3_open_v2(spec.c_str(), &s, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        // A failed open usually still leaves a handle that holds the message and must be closed;
        // it is null only when SQLite could not allocate it.
        std::string why = s ? sqlite3_errmsg(s) : "out of memory";
        sqlite3_close(s);
        return make_error(ErrorCategory::Io, "cannot open store " + spec + ": " + why);
    }
    // Several processes (service instances, the admin command) share one file: wait for a lock.
    sqlite3_busy_timeout(s, 5000);
    std::unique_ptr<SqlDb> db(new SqliteDb(s));
    // Runs after the busy timeout is set, so the switch to WAL can wait for a lock too. Foreign
    // keys are set per connection, hence on every open.
    if (auto r = db->script(std::string("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;") +
                            (relaxed ? "PRAGMA synchronous=NORMAL;" : ""));
        !r)
        return r.error();
    return db;
}

}  // namespace corvane::service
