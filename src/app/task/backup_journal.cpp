#include "app/task/backup_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/util/log.hpp"
#include "app/util/path.hpp"

namespace kivo::task {
namespace {

constexpr std::string_view kJournalFile = "journal.db";
constexpr std::string_view kLockFile = "journal.lock";

// Each step brings the layout from its index to the next version (user_version). A new layout
// appends a step; a journal is never rewritten from scratch.
constexpr std::array<std::string_view, 1> kMigrations{
    R"(CREATE TABLE backups(
         id INTEGER PRIMARY KEY,
         path TEXT NOT NULL,
         backup TEXT NOT NULL,
         original_size INTEGER NOT NULL,
         original_mtime_ns INTEGER NOT NULL,
         original_mode INTEGER NOT NULL,
         format TEXT NOT NULL,
         output TEXT NOT NULL,
         result_size INTEGER,
         result_mtime_ns INTEGER,
         result_sha256 TEXT,
         compressed_at INTEGER NOT NULL,
         settled INTEGER NOT NULL DEFAULT 0);
       CREATE INDEX backups_by_path ON backups(path);
       CREATE INDEX backups_by_file ON backups(backup);
       CREATE TABLE scratch(path TEXT PRIMARY KEY);)",
};

constexpr std::string_view kColumns =
    "id, path, backup, original_size, original_mtime_ns, original_mode, format, output, result_size, "
    "result_mtime_ns, result_sha256, compressed_at";

BackupRecord readRecord(const util::sql::Statement& row) {
  BackupRecord r;
  r.id = row.int64(0);
  r.path = row.text(1);
  r.backup = row.text(2);
  r.originalSize = row.int64(3);
  r.originalMtimeNs = row.int64(4);
  r.originalMode = static_cast<mode_t>(row.int64(5));
  r.format = row.text(6);
  r.output = row.text(7);
  if (!row.isNull(10)) r.result = ResultMark{row.int64(8), row.int64(9), row.text(10)};
  r.compressedAt = row.int64(11);
  return r;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &tm);
  return text.data();
}

// Moves the journal and its write-ahead log aside under one fresh suffix; never deletes them.
Result<std::string> moveAside(const std::string& file) {
  std::string aside = file + ".broken-" + stamp();
  for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n)
    aside = file + ".broken-" + stamp() + "-" + std::to_string(n);
  if (::rename(file.c_str(), aside.c_str()) != 0 && errno != ENOENT)
    return {{}, SysError("rename", file, errno)};
  for (std::string_view companion : {"-wal", "-shm"}) {
    std::string from = file + std::string(companion);
    if (::rename(from.c_str(), (aside + std::string(companion)).c_str()) != 0 && errno != ENOENT)
      return {{}, SysError("rename", from, errno)};
  }
  return {aside, {}};
}

// The journal holds where the user's originals are: private to the user like the rest of the
// cache. Made here so that SQLite, which gives its companion files the same bits, never widens them.
Error createPrivately(const std::string& file) {
  util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return SysError("open", file, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", file, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", file);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return SysError("chmod", file, errno);
  return {};
}

}  // namespace

BackupJournal& Journal() {
  static BackupJournal journal;
  return journal;
}

std::string asideName(const std::string& path, int64_t id) {
  std::string name = "~";
  name += sha256Hex(path);
  name += '.';
  name += std::to_string(id);
  return name;
}

void BackupJournal::open() {
  Result<std::string> folder = privateCacheFolder("");
  if (folder.err) {
    log::warn("[task] backup journal: {}; undo lasts only while this server runs", folder.err);
    return;
  }
  const std::string file = util::joinPath(folder.out, kJournalFile);
  const std::string lockFile = util::joinPath(folder.out, kLockFile);
  std::lock_guard lock(mu_);
  lock_.reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    const bool busy = lock_ && errno == EWOULDBLOCK;
    log::warn("[task] backup journal {} {}; undo lasts only while this server runs", file,
              busy ? "is in use by another server" : SysError("lock", lockFile, errno).message());
    lock_.reset();
    return;
  }
  Error err = openAt(file);
  if (err && err.message().rfind("newer", 0) == 0) {
    log::warn(
        "[task] backup journal {} is {}; it is left as it is and undo lasts only while this server runs",
        file, err);
    db_ = {};
    return;
  }
  if (err) {
    db_ = {};
    Result<std::string> aside = moveAside(file);
    if (aside.err) {
      log::warn(
          "[task] backup journal {} cannot be used ({}) nor moved aside ({}); undo lasts only while this "
          "server runs",
          file, err, aside.err);
      return;
    }
    Error again = openAt(file);
    log::warn("[task] backup journal {} cannot be used ({}); moved aside to {}; {}", file, err, aside.out,
              again ? "undo lasts only while this server runs" : "a new journal is started");
    if (again) {
      db_ = {};
      return;
    }
  }
  enabled_.store(true);
  recover();
}

Error BackupJournal::openAt(const std::string& file) {
  if (Error err = createPrivately(file)) return err;
  Result<util::sql::Db> db = util::sql::Db::open(file);
  if (db.err) return db.err;
  db_ = std::move(db.out);
  sqlite3_busy_timeout(db_.get(), 5000);
  if (Error err = check()) return err;
  return migrate();
}

Error BackupJournal::check() {
  Result<util::sql::Statement> check = db_.prepare("PRAGMA quick_check");
  if (check.err) return check.err;
  Result<bool> row = check.out.step();
  if (row.err) return row.err;
  if (!row.out || check.out.text(0) != "ok")
    return Errorf("damaged: {}", row.out ? check.out.text(0) : "no answer");
  return {};
}

// Looked at before anything is written: a journal of a newer server stays exactly as it was.
Result<int64_t> BackupJournal::version() {
  Result<util::sql::Statement> version = db_.prepare("PRAGMA user_version");
  if (version.err) return {0, version.err};
  Result<bool> row = version.out.step();
  if (row.err || !row.out) return {0, row.err ? row.err : Error::New("no schema version")};
  const int64_t at = version.out.int64(0);
  if (at > static_cast<int64_t>(kMigrations.size()))
    return {at, Errorf("newer (layout {}, this server knows up to {})", at, kMigrations.size())};
  return {at, {}};
}

Error BackupJournal::migrate() {
  Result<int64_t> at = version();
  if (at.err) return at.err;
  // Every commit is flushed to disk before a file is touched on its word: WAL mode with FULL
  // synchronisation syncs the log at each commit, so a record written ahead survives a crash or
  // a power cut that follows it.
  if (Error err = db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;")) return err;
  for (size_t step = static_cast<size_t>(at.out); step < kMigrations.size(); ++step) {
    std::string sqlText = "BEGIN IMMEDIATE; " + std::string(kMigrations[step]) +
                          "; PRAGMA user_version=" + std::to_string(step + 1) + "; COMMIT;";
    if (Error err = db_.exec(sqlText)) {
      (void)db_.exec("ROLLBACK");
      return err;
    }
  }
  return {};
}

Error BackupJournal::transaction(const auto& steps) {
  if (Error err = db_.exec("BEGIN IMMEDIATE")) return err;
  if (Error err = steps()) {
    (void)db_.exec("ROLLBACK");
    return err;
  }
  return db_.exec("COMMIT");
}

void BackupJournal::lightly(const auto& steps) {
  (void)db_.exec("PRAGMA synchronous=NORMAL");
  if (Error err = transaction(steps)) log::warn("[task] backup journal: {}", err);
  (void)db_.exec("PRAGMA synchronous=FULL");
}

Result<int64_t> BackupJournal::begin(const BackupRecord& r, const std::vector<std::string>& scratch) {
  if (!enabled()) return {0, {}};
  std::lock_guard lock(mu_);
  int64_t id = 0;
  Error err = transaction([&]() -> Error {
    Result<util::sql::Statement> insert = db_.prepare(
        "INSERT INTO backups(path, backup, original_size, original_mtime_ns, original_mode, format, output, "
        "compressed_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    if (insert.err) return insert.err;
    insert.out.bind(1, r.path).bind(2, r.backup).bind(3, r.originalSize).bind(4, r.originalMtimeNs);
    insert.out.bind(5, static_cast<int64_t>(r.originalMode))
        .bind(6, r.format)
        .bind(7, r.output)
        .bind(8, r.compressedAt);
    if (Error e = insert.out.run()) return e;
    id = sqlite3_last_insert_rowid(db_.get());
    return addScratchLocked(scratch);
  });
  if (err) return {0, Errorf("backup journal: {}", err)};
  return {id, {}};
}

Error BackupJournal::restart(int64_t id, const std::string& format, const std::string& output,
                             const std::vector<std::string>& scratch) {
  if (!enabled() || id == 0) return {};
  std::lock_guard lock(mu_);
  Error err = transaction([&]() -> Error {
    Result<util::sql::Statement> update = db_.prepare(
        "UPDATE backups SET format = ?, output = ?, result_size = NULL, result_mtime_ns = NULL, "
        "result_sha256 = NULL, settled = 0 WHERE id = ?");
    if (update.err) return update.err;
    if (Error e = update.out.bind(1, format).bind(2, output).bind(3, id).run()) return e;
    return addScratchLocked(scratch);
  });
  return err ? Errorf("backup journal: {}", err) : Error();
}

Error BackupJournal::noteResult(int64_t id, const ResultMark& mark) {
  if (!enabled() || id == 0) return {};
  std::lock_guard lock(mu_);
  Error err = transaction([&]() -> Error {
    Result<util::sql::Statement> update = db_.prepare(
        "UPDATE backups SET result_size = ?, result_mtime_ns = ?, result_sha256 = ?, settled = 0 WHERE id = "
        "?");
    if (update.err) return update.err;
    return update.out.bind(1, mark.size).bind(2, mark.mtimeNs).bind(3, mark.sha256).bind(4, id).run();
  });
  if (err) return Errorf("backup journal: {}", err);
  return {};
}

void BackupJournal::settle(int64_t id) {
  if (!enabled() || id == 0) return;
  std::lock_guard lock(mu_);
  std::string path;
  lightly([&]() -> Error {
    Result<util::sql::Statement> update =
        db_.prepare("UPDATE backups SET settled = 1 WHERE id = ? RETURNING path, result_sha256");
    if (update.err) return update.err;
    Result<bool> row = update.out.bind(1, id).step();
    if (row.err) return row.err;
    if (row.out && !update.out.isNull(1)) path = update.out.text(0);
    while (row.out && !row.err) row = update.out.step();
    return row.err;
  });
  if (!path.empty()) {
    std::lock_guard pathsLock(pathsMu_);
    paths_.insert(path);
    anyResults_.store(true);
  }
}

Error BackupJournal::beginRestore(int64_t id, const std::string& scratch) {
  if (!enabled() || id == 0) return {};
  std::lock_guard lock(mu_);
  Error err = transaction([&]() -> Error {
    Result<util::sql::Statement> update = db_.prepare("UPDATE backups SET settled = 0 WHERE id = ?");
    if (update.err) return update.err;
    if (Error e = update.out.bind(1, id).run()) return e;
    return addScratchLocked({scratch});
  });
  return err ? Errorf("backup journal: {}", err) : Error();
}

Error BackupJournal::drop(int64_t id) {
  if (!enabled() || id == 0) return {};
  std::lock_guard lock(mu_);
  Error err = transaction([&]() -> Error {
    Result<util::sql::Statement> remove = db_.prepare("DELETE FROM backups WHERE id = ?");
    if (remove.err) return remove.err;
    return remove.out.bind(1, id).run();
  });
  return err ? Errorf("backup journal: {}", err) : Error();
}

int64_t BackupJournal::byBackup(const std::string& name) {
  if (!enabled()) return 0;
  std::lock_guard lock(mu_);
  std::vector<BackupRecord> found = select("backup = ?1", name);
  return found.empty() ? 0 : found.front().id;
}

Error BackupJournal::renameBackup(int64_t id, const std::string& name) {
  if (!enabled() || id == 0) return {};
  std::lock_guard lock(mu_);
  Error err = transaction([&]() -> Error {
    Result<util::sql::Statement> update = db_.prepare("UPDATE backups SET backup = ? WHERE id = ?");
    if (update.err) return update.err;
    return update.out.bind(1, name).bind(2, id).run();
  });
  return err ? Errorf("backup journal: {}", err) : Error();
}

Error BackupJournal::addScratch(const std::vector<std::string>& scratch) {
  if (!enabled()) return {};
  std::lock_guard lock(mu_);
  Error err = transaction([&] { return addScratchLocked(scratch); });
  return err ? Errorf("backup journal: {}", err) : Error();
}

Error BackupJournal::addScratchLocked(const std::vector<std::string>& scratch) {
  for (const std::string& path : scratch) {
    Result<util::sql::Statement> insert = db_.prepare("INSERT OR IGNORE INTO scratch(path) VALUES(?)");
    if (insert.err) return insert.err;
    if (Error err = insert.out.bind(1, path).run()) return err;
  }
  return {};
}

void BackupJournal::forgetScratch(const std::vector<std::string>& scratch) {
  if (!enabled() || scratch.empty()) return;
  std::lock_guard lock(mu_);
  lightly([&]() -> Error {
    for (const std::string& path : scratch) {
      Result<util::sql::Statement> remove = db_.prepare("DELETE FROM scratch WHERE path = ?");
      if (remove.err) return remove.err;
      if (Error err = remove.out.bind(1, path).run()) return err;
    }
    return {};
  });
}

bool BackupJournal::mayHave(const std::string& path) const {
  std::lock_guard lock(pathsMu_);
  return paths_.count(path) != 0;
}

std::vector<BackupRecord> BackupJournal::recordsFor(const std::string& path) {
  if (!enabled()) return {};
  std::lock_guard lock(mu_);
  return select("path = ?1 AND settled = 1 AND result_sha256 IS NOT NULL", path);
}

std::vector<BackupRecord> BackupJournal::conversionsUnder(const std::string& folder) {
  if (!enabled()) return {};
  std::lock_guard lock(mu_);
  return select(
      "settled = 1 AND result_sha256 IS NOT NULL AND format != '' AND "
      "(path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/')",
      folder == "/" ? std::string() : folder);
}

std::vector<BackupRecord> BackupJournal::select(std::string_view where, const std::string& key) {
  std::vector<BackupRecord> found;
  Result<util::sql::Statement> query = db_.prepare(
      "SELECT " + std::string(kColumns) + " FROM backups WHERE " + std::string(where) + " ORDER BY id DESC");
  if (query.err) {
    log::warn("[task] backup journal: {}", query.err);
    return found;
  }
  query.out.bind(1, key);
  for (Result<bool> row = query.out.step(); row.out; row = query.out.step())
    found.push_back(readRecord(query.out));
  return found;
}

}  // namespace kivo::task
