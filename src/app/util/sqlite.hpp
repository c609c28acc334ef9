// Small owners of an SQLite connection and its prepared statements. Values only ever reach SQL
// through bound parameters.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace kivo::util::sql {

class Statement;

class Db {
 public:
  // Opens (creating when missing) the database file; the connection is used by one thread at a
  // time, which the owner guarantees with a lock of its own.
  static Result<Db> open(const std::string& path);

  // Runs SQL without parameters (schema, pragmas, BEGIN/COMMIT).
  Error exec(std::string_view sqlText);
  // Prepares one statement.
  Result<Statement> prepare(std::string_view sqlText);

  sqlite3* get() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

class Statement {
 public:
  Statement() = default;

  // Parameters count from 1, as in SQL.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, std::optional<int64_t> value);
  Statement& bindNull(int index);

  // The next row: true when there is one, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Error run();

  int64_t int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
  std::string text(int column) const;
  bool isNull(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

 private:
  friend class Db;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  Error bindError_;  // the first failure of a bind, reported by step()
};

// An error with SQLite's own words for the connection's last failure, after "what: " when given.
Error sqlError(sqlite3* db, std::string_view what);

}  // namespace kivo::util::sql
