/*
 * Wraps SQLite's C calls so that owners free the handles and failures come back as Error values.
 * Db::open() gives a connection and prepare() makes a Statement on it. Bind calls can be chained,
 * because the first failure is kept until step() or run() returns it.
 */
#include "app/util/sqlite.hpp"

namespace kivo::util::sql {

Error sqlError(sqlite3* db, std::string_view what) {
  const char* message = db ? sqlite3_errmsg(db) : "out of memory";
  return what.empty() ? Error::New(message) : Errorf("{}: {}", what, message);
}

Result<Db> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  // SQLite usually hands back a handle even when opening fails. Owning it before the check gets it
  // closed, and it stays open long enough for sqlError() to read its message.
  Db db;
  db.db_.reset(raw);
  if (rc != SQLITE_OK) return {{}, sqlError(raw, "open " + path)};
  return {std::move(db), {}};
}

Error Db::exec(std::string_view sqlText) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string text(sqlText);
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  // The message is allocated by SQLite, so it is copied before it is freed.
  Error err = Error::New(message ? message : sqlite3_errmsg(db_.get()));
  sqlite3_free(message);
  return err;
}

Result<Statement> Db::prepare(std::string_view sqlText) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sqlText.data(), static_cast<int>(sqlText.size()), &raw, nullptr);
  Statement stmt;
  stmt.stmt_.reset(raw);
  if (rc != SQLITE_OK) return {{}, sqlError(db_.get(), "")};
  return {std::move(stmt), {}};
}

Statement& Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK && !bindError_)
    bindError_ = sqlError(sqlite3_db_handle(stmt_.get()), "");
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
  if (sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
          SQLITE_OK &&
      !bindError_)
    bindError_ = sqlError(sqlite3_db_handle(stmt_.get()), "");
  return *this;
}

Statement& Statement::bind(int index, std::optional<int64_t> value) {
  return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK && !bindError_)
    bindError_ = sqlError(sqlite3_db_handle(stmt_.get()), "");
  return *this;
}

Result<bool> Statement::step() {
  // A statement with a failed bind never runs, and the error stays for the life of the object.
  if (bindError_) return {false, bindError_};
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return {true, {}};
  if (rc == SQLITE_DONE) return {false, {}};
  return {false, sqlError(sqlite3_db_handle(stmt_.get()), "")};
}

// Takes a single step, so a row that does come back is ignored.
Error Statement::run() { return step().err; }

std::string Statement::text(int column) const {
  // The text is fetched before its length, because the conversion to text can change the byte
  // count. A NULL column gives an empty string; isNull() tells the two apart.
  const auto* bytes = sqlite3_column_text(stmt_.get(), column);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                             static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)))
               : std::string();
}

}  // namespace kivo::util::sql
