/*
 * Moves each backup or output-folder result through its life as one SQLite row. begin() or
 * beginOutput() inserts the row unsettled, noteResult() adds the mark of a replacing result, and
 * settle() opens the row to the lookups for finished work; restart() and beginRestore() close it
 * again, and drop() deletes it. Steps that must be on disk before files change go through
 * transaction(), those a crash may lose through lightly(). Both need mu_ held, as does select(),
 * which the lookups share. An ID of 0 means no record, and the methods that change a record accept
 * it and do nothing.
 */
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
#include "app/task/scratch_records.hpp"
#include "app/task/side_records.hpp"
#include "app/util/log.hpp"
#include "app/util/path.hpp"

namespace kivo::task {
namespace {

// readRecord() reads these by position, so a column added or moved here must be matched by its
// index there.
constexpr std::string_view kColumns =
    "id, path, backup, original_size, original_mtime_ns, original_mode, format, output, result_size, "
    "result_mtime_ns, result_sha256, compressed_at, original_sha256, output_dir, aside_at, settled";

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
  // The hash column decides whether there is a result at all; size and date are read only along
  // with it.
  if (!row.isNull(10)) r.result = ResultMark{row.int64(8), row.int64(9), row.text(10)};
  r.compressedAt = row.int64(11);
  r.originalSha256 = row.isNull(12) ? std::string() : row.text(12);
  r.outputDir = row.text(13);
  r.asideAt = row.isNull(14) ? 0 : row.int64(14);
  r.settled = row.int64(15) != 0;
  return r;
}

}  // namespace

// Built on the first call, once even if threads race. Until open() enables it, the methods that
// use the database return empty or successful answers.
BackupJournal& Journal() {
  static BackupJournal journal;
  return journal;
}

// The ID keeps several older backups of one path apart. For ID 42 the name is "~", 64 hex digits
// and ".42", 68 characters, which fits the test isAsideName() makes when side records are taken
// up.
std::string asideName(const std::string& path, int64_t id) {
  std::string name = "~";
  name += sha256Hex(path);
  name += '.';
  name += std::to_string(id);
  return name;
}

// BEGIN IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up before any
// step has run. An error from steps undoes all they wrote to the database, but not files they
// touched.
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
    // Read before the scratch rows go in, because each of those inserts would replace the last row
    // ID.
    id = sqlite3_last_insert_rowid(db_.get());
    return addScratchLocked(scratch);
  });
  if (err) return {0, Errorf("backup journal: {}", err)};
  return {id, {}};
}

// Clears the old result, so the row cannot pass for a finished compression while the new attempt
// runs. The description of the original stays, since the backup still holds it.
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

// The row is committed first and then read back whole, because the side record needs fields the
// caller does not pass. An ID with no row counts as success and writes no side record.
Error BackupJournal::noteResult(int64_t id, const ResultMark& mark, const std::string& originalSha256) {
  if (!enabled() || id == 0) return {};
  std::lock_guard lock(mu_);
  Error err = transaction([&]() -> Error {
    Result<util::sql::Statement> update = db_.prepare(
        "UPDATE backups SET result_size = ?, result_mtime_ns = ?, result_sha256 = ?, original_sha256 = ?, "
        "settled = 0 WHERE id = ?");
    if (update.err) return update.err;
    return update.out.bind(1, mark.size)
        .bind(2, mark.mtimeNs)
        .bind(3, mark.sha256)
        .bind(4, originalSha256)
        .bind(5, id)
        .run();
  });
  if (err) return Errorf("backup journal: {}", err);
  // The backup stays findable should the journal be lost: its side record is written before the
  // result takes the original's place.
  std::vector<BackupRecord> record = select("id = ?1", std::to_string(id));
  if (record.empty()) return {};
  return writeSideRecord(record.front());
}

// Returns no error: a failure is only logged. The path joins paths_ only if the row has a result,
// so a settled row without one does not make mayHave() true.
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
    // The path is copied out before the next step, which ends the row. Stepping to the end
    // finishes the UPDATE before COMMIT and brings up a late error.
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

// Unsettling the row hides it from recordsFor() and marks the restore as under way. The scratch
// name goes in with the same commit, so neither is on record without the other.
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

// The row is read before it is deleted, because the side record is found by the backup's name.
// That goes last: after a crash in between, takeUpSideRecords() removes a side record whose backup
// is gone.
Error BackupJournal::drop(int64_t id) {
  if (!enabled() || id == 0) return {};
  std::lock_guard lock(mu_);
  std::vector<BackupRecord> record = select("id = ?1", std::to_string(id));
  Error err = transaction([&]() -> Error {
    Result<util::sql::Statement> remove = db_.prepare("DELETE FROM backups WHERE id = ?");
    if (remove.err) return remove.err;
    return remove.out.bind(1, id).run();
  });
  if (err) return Errorf("backup journal: {}", err);
  if (!record.empty() && !record.front().backup.empty()) removeSideRecord(record.front().backup);
  return {};
}

// Called with mu_ held: a record that the files have made pointless, with its side record.
void BackupJournal::forget(int64_t id, const std::string& backup) {
  // A single DELETE is its own transaction, so none is opened here.
  Result<util::sql::Statement> remove = db_.prepare("DELETE FROM backups WHERE id = ?");
  if (!remove.err) (void)remove.out.bind(1, id).run();
  if (!backup.empty()) removeSideRecord(backup);
}

// The name must not be empty: records of output-folder results have an empty backup and would
// match.
int64_t BackupJournal::byBackup(const std::string& name) {
  if (!enabled()) return 0;
  std::lock_guard lock(mu_);
  std::vector<BackupRecord> found = select("backup = ?1", name);
  return found.empty() ? 0 : found.front().id;
}

Error BackupJournal::renameBackup(int64_t id, const std::string& from, const std::string& name) {
  if (!enabled() || id == 0) return {};
  std::lock_guard lock(mu_);
  Error err = transaction([&]() -> Error {
    Result<util::sql::Statement> update =
        db_.prepare("UPDATE backups SET backup = ?, aside_at = ? WHERE id = ?");
    if (update.err) return update.err;
    return update.out.bind(1, name).bind(2, static_cast<int64_t>(::time(nullptr))).bind(3, id).run();
  });
  if (err) return Errorf("backup journal: {}", err);
  return renameSideRecord(from, name);
}

// A record without a result is not written and gives ID 0, just as without a journal.
Result<int64_t> BackupJournal::beginOutput(const BackupRecord& r) {
  if (!enabled() || !r.result) return {0, {}};
  std::lock_guard lock(mu_);
  int64_t id = 0;
  Error err = transaction([&]() -> Error {
    // The backup is a literal here and takes no parameter, so the numbers run one lower than in
    // begin() from the size on: 2 here, 3 there.
    Result<util::sql::Statement> insert = db_.prepare(
        "INSERT INTO backups(path, backup, original_size, original_mtime_ns, original_mode, format, output, "
        "output_dir, result_size, result_mtime_ns, result_sha256, compressed_at) "
        "VALUES(?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (insert.err) return insert.err;
    insert.out.bind(1, r.path).bind(2, r.originalSize).bind(3, r.originalMtimeNs);
    insert.out.bind(4, static_cast<int64_t>(r.originalMode)).bind(5, r.format).bind(6, r.output);
    insert.out.bind(7, r.outputDir).bind(8, r.result->size).bind(9, r.result->mtimeNs);
    insert.out.bind(10, r.result->sha256).bind(11, r.compressedAt);
    if (Error e = insert.out.run()) return e;
    id = sqlite3_last_insert_rowid(db_.get());
    return {};
  });
  if (err) return {0, Errorf("backup journal: {}", err)};
  return {id, {}};
}

// mayHave() comes first because it takes only pathsMu_, so a path with nothing on record never
// waits for a disk sync under mu_. select() gives the newest first, so the first match on output
// is the newest.
std::optional<BackupRecord> BackupJournal::outputRecord(const std::string& path, const std::string& output) {
  if (!enabled() || !mayHave(path)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (BackupRecord& record :
       select("path = ?1 AND settled = 1 AND backup = '' AND result_sha256 IS NOT NULL", path))
    if (record.output == output) return std::move(record);
  return std::nullopt;
}

std::vector<BackupRecord> BackupJournal::all() {
  if (!enabled()) return {};
  std::lock_guard lock(mu_);
  // select() binds ?1 in every query, so this condition uses it while holding for any key.
  return select("?1 = ?1", "");
}

void BackupJournal::sweepAside() {
  const int64_t days = retention();
  if (!enabled() || days <= 0) return;
  // With 30 days, 2592000 seconds are taken off: at time 1700000000, backups moved aside before
  // 1697408000 go.
  const int64_t cutoff = static_cast<int64_t>(::time(nullptr)) - days * 24 * 3600;
  std::lock_guard lock(mu_);
  const std::vector<BackupRecord> expired = select(
      "aside_at IS NOT NULL AND aside_at > 0 AND aside_at < CAST(?1 AS INTEGER)", std::to_string(cutoff));
  if (expired.empty()) return;
  Result<std::string> folder = privateCacheFolder(kBackupFolder);
  if (folder.err) return;
  for (const BackupRecord& record : expired) {
    const std::string file = util::joinPath(folder.out, record.backup);
    // A file already gone counts as deleted, so a row whose file went earlier is cleared too.
    // After any other error the row stays, and the next sweep tries again.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      log::warn("[task] cache: the original of {} moved aside cannot be deleted ({})", record.path,
                SysError("remove", file, errno));
      continue;
    }
    forget(record.id, record.backup);
    log::info("[task] cache: the original of {} moved aside {} days ago is deleted (-keepDays {})",
              record.path, (::time(nullptr) - record.asideAt) / (24 * 3600), days);
  }
}

Error BackupJournal::addScratch(const std::vector<std::string>& scratch) {
  if (!enabled()) return {};
  std::lock_guard lock(mu_);
  Error err = transaction([&] { return addScratchLocked(scratch); });
  return err ? Errorf("backup journal: {}", err) : Error();
}

// Runs inside the caller's transaction with mu_ held. recordScratch() comes before the row, and
// its error rolls back the caller's whole change.
Error BackupJournal::addScratchLocked(const std::vector<std::string>& scratch) {
  for (const std::string& path : scratch) {
    if (Error err = recordScratch(path)) return err;
    // The path is the primary key, so a name already on record, as when an attempt is repeated, is
    // passed over without an error.
    Result<util::sql::Statement> insert = db_.prepare("INSERT OR IGNORE INTO scratch(path) VALUES(?)");
    if (insert.err) return insert.err;
    if (Error err = insert.out.bind(1, path).run()) return err;
  }
  return {};
}

// An empty list returns before any lock, which keeps ScratchRows cheap when it holds no names.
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
  for (const std::string& path : scratch) forgetScratchRecord(path);
}

// True is only a hint: drop() and forget() leave paths_ alone, so a path can stay here after its
// last record has gone.
bool BackupJournal::mayHave(const std::string& path) const {
  std::lock_guard lock(pathsMu_);
  return paths_.count(path) != 0;
}

// Results in output folders are included, unlike in conversionsUnder(), which asks for a backup.
std::vector<BackupRecord> BackupJournal::recordsFor(const std::string& path) {
  if (!enabled()) return {};
  std::lock_guard lock(mu_);
  return select("path = ?1 AND settled = 1 AND result_sha256 IS NOT NULL", path);
}

std::vector<BackupRecord> BackupJournal::conversionsUnder(const std::string& folder) {
  if (!enabled()) return {};
  std::lock_guard lock(mu_);
  // The slash keeps siblings out: for "/pics" the first 6 characters must be "/pics/", which
  // "/pics2/a.png" fails. The root is passed as empty text, or the prefix would be "//". Unlike
  // LIKE, substr() gives "%" and "_" in folder names no special meaning.
  return select(
      "settled = 1 AND result_sha256 IS NOT NULL AND format != '' AND backup != '' AND "
      "(path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/')",
      folder == "/" ? std::string() : folder);
}

// The condition becomes part of the SQL text, so it must be fixed text from the code, with outside
// values going through key. The key is bound as text; SQLite converts it when compared with the
// integer id column. A query that cannot be prepared is logged and gives an empty list, as when
// nothing matches.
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
