// One connection to the fleet's database, SQLite or PostgreSQL, behind the little the store
// needs: run a statement with parameters and read its rows as text, run a script, and take
// the write lock that makes "MAX + 1" keys safe.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace corvane::service {

using SqlValue = std::variant<int64_t, double, std::string>;
using SqlRow = std::vector<std::string>;

class SqlDb {
public:
    virtual ~SqlDb() = default;
    // `sql` with '?' parameters.
    virtual Result<std::vector<SqlRow>> query(const char* sql, const std::vector<SqlValue>& params) = 0;
    // Several statements, no parameters.
    virtual Result<Unit> script(const std::string& sql) = 0;
    // Begins a transaction that holds the database's write lock until commit (SQLite: BEGIN
    // IMMEDIATE; PostgreSQL: a lock on `table`), so keys taken as MAX + 1 follow commit order.
    virtual Result<Unit> begin_write(const char* table) = 0;
};

// "postgresql://…" or "postgres://…" (libpq); anything else is an SQLite file.
// `relaxed`: the connection does not wait for the disk on each commit.
Result<std::unique_ptr<SqlDb>> open_sql_db(const std::string& spec, bool relaxed);

}  // namespace corvane::service
