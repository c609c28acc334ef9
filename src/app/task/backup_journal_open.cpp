// Opening the journal: one server per cache folder, held by a lock on the folder itself (no file a
// user could delete); a journal that cannot be read, was cut to nothing or whose write-ahead log is
// damaged is reported and moved aside, never dropped in silence; a link at one of its side files is
// removed, never followed; and the backups a lost journal knew are found again from their side
// records.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>

#include "app/task/backup_journal.hpp"
#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/side_records.hpp"
#include "app/util/folder_handle.hpp"
#include "app/util/log.hpp"
#include "app/util/path.hpp"

namespace kivo::task {
namespace {

constexpr std::string_view kJournalFile = "journal.db";

// Each step brings the layout from its index to the next version (user_version). A new layout
// appends a step; a journal is never rewritten from scratch.
constexpr std::array<std::string_view, 2> kMigrations{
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
    // The original's hash proves a backup before it comes back; results in output folders are
    // recorded too (with an empty backup); a backup moved aside is kept for a while from then.
    R"(ALTER TABLE backups ADD COLUMN original_sha256 TEXT;
       ALTER TABLE backups ADD COLUMN output_dir TEXT NOT NULL DEFAULT '';
       ALTER TABLE backups ADD COLUMN aside_at INTEGER;)",
};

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

// SQLite would open whatever a link at a side file leads to, or give up on the whole journal: the
// link goes, the journal stays.
void removeLinkedCompanions(const std::string& file) {
  for (std::string_view companion : {"-wal", "-shm"}) {
    const std::string path = file + std::string(companion);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    const char* what = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
    if (::unlink(path.c_str()) == 0)
      log::warn("[task] backup journal: {} was {}; it is removed (never followed) and the journal kept", path,
                what);
    else
      log::warn("[task] backup journal: {} is {} and cannot be removed ({})", path, what,
                SysError("remove", path, errno));
  }
}

uint32_t bigEndian(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t littleEndian(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[0]};
}

// SQLite reads a write-ahead log whose header fails its checksum as empty, and so drops every
// commit it holds without a word: the header is checked here first (the WAL file format: magic,
// version 3007000, and the checksum of the first 24 bytes, in the byte order the magic names).
std::string walDamage(const std::string& wal) {
  util::UniqueFd fd(::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  std::array<unsigned char, 32> header{};
  const ssize_t n = ::read(fd.get(), header.data(), header.size());
  if (n == 0) return {};  // empty: nothing was left to replay
  if (n != static_cast<ssize_t>(header.size())) return "its write-ahead log is cut short";
  const uint32_t magic = bigEndian(header.data());
  if ((magic != 0x377f0682 && magic != 0x377f0683) || bigEndian(header.data() + 4) != 3007000)
    return "its write-ahead log has no valid header";
  auto word = (magic & 1) != 0 ? bigEndian : littleEndian;
  uint32_t s0 = 0, s1 = 0;
  for (size_t i = 0; i < 24; i += 8) {
    s0 += word(header.data() + i) + s1;
    s1 += word(header.data() + i + 4) + s0;
  }
  if (s0 != bigEndian(header.data() + 24) || s1 != bigEndian(header.data() + 28))
    return "its write-ahead log's header is damaged";
  return {};
}

// What makes the journal unreadable before SQLite gets to it, or "".
std::string damageOf(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    return "it was cut to zero bytes";
  return walDamage(file + "-wal");
}

// "~", the SHA-256 of the path in hex, then "." and more: what asideName() gives, and no usual name.
bool isAsideName(std::string_view name) { return name.starts_with('~') && name.size() > 1 + 64; }

// Names of the backups in the folder (scratch files, hidden, left out).
std::vector<std::string> backupFiles(const std::string& folder) {
  std::vector<std::string> names;
  util::FolderHandle dir(::opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get()))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  return names;
}

}  // namespace

Error BackupJournal::open() {
  Result<std::string> folder = privateCacheFolder("");
  if (folder.err) {
    log::warn("[task] backup journal: {}; undo lasts only while this server runs", folder.err);
    return {};
  }
  std::unique_lock lock(mu_);
  if (Error err = lockFolder(folder.out)) return err;
  const std::string file = util::joinPath(folder.out, kJournalFile);
  removeLinkedCompanions(file);
  Error err;
  if (std::string damage = damageOf(file); !damage.empty()) err = Error::New(damage);
  else err = openAt(file);
  if (err && newerLayout_) {
    log::warn(
        "[task] backup journal {} is {}; it is left as it is and undo lasts only while this server runs",
        file, err);
    db_ = {};
    return {};
  }
  if (err) startAfresh(file, err);
  if (!db_) return {};
  enabled_.store(true);
  takeUpSideRecords();
  recover();
  lock.unlock();
  sweepAside();
  return {};
}

// The lock is the cache folder's own, so deleting a file cannot release it; taken without waiting.
Error BackupJournal::lockFolder(const std::string& folder) {
  const std::string name = folder.empty() ? std::string(".") : folder;
  lock_.reset(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (lock_ && ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) return {};
  const int errnum = errno;
  lock_.reset();
  if (errnum == EWOULDBLOCK)
    return Errorf(
        "the cache folder {} is in use by another kivo server: one cache folder serves one server (give this "
        "one "
        "another -cacheDir)",
        name);
  return SysError("lock", name, errnum);
}

void BackupJournal::startAfresh(const std::string& file, const Error& why) {
  db_ = {};
  Result<std::string> aside = moveAside(file);
  if (aside.err) {
    log::warn(
        "[task] backup journal {} cannot be used ({}) nor moved aside ({}); undo lasts only while this "
        "server "
        "runs",
        file, why, aside.err);
    return;
  }
  Error again = openAt(file);
  log::warn("[task] backup journal {} cannot be used ({}); moved aside to {}; {}", file, why, aside.out,
            again ? "undo lasts only while this server runs" : "a new journal is started");
  // Its scratch rows went with it; the scratch files beside images are found from their side records.
  if (again) db_ = {};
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
  newerLayout_ = at > static_cast<int64_t>(kMigrations.size());
  if (newerLayout_)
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

// Backups whose record the journal lost come back on record from their side records, unsettled, so
// that recovery checks each against the files as for a crash. Backups on no record at all stay in
// the cache, counted in the log (GET /cache lists them).
void BackupJournal::takeUpSideRecords() {
  const std::string folder = existingCacheFolder(kBackupFolder);
  if (folder.empty()) return;  // no backup was ever made here
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  int found = 0;
  for (BackupRecord& r : readSideRecords()) {
    if (!select("backup = ?1", r.backup).empty()) continue;
    struct stat st;
    if (::lstat(util::joinPath(folder, r.backup).c_str(), &st) != 0) {
      removeSideRecord(r.backup);  // its backup was put back or deleted
      continue;
    }
    // An older backup moved aside keeps its time to live from now: its moment is not on record.
    if (isAsideName(r.backup)) r.asideAt = now;
    Result<util::sql::Statement> insert = db_.prepare(
        "INSERT INTO backups(path, backup, original_size, original_mtime_ns, original_mode, original_sha256, "
        "format, output, result_size, result_mtime_ns, result_sha256, compressed_at, aside_at, settled) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)");
    if (insert.err) break;
    insert.out.bind(1, r.path).bind(2, r.backup).bind(3, r.originalSize).bind(4, r.originalMtimeNs);
    insert.out.bind(5, static_cast<int64_t>(r.originalMode)).bind(6, r.originalSha256).bind(7, r.format);
    insert.out.bind(8, r.output);
    if (r.result) insert.out.bind(9, r.result->size).bind(10, r.result->mtimeNs).bind(11, r.result->sha256);
    else insert.out.bindNull(9).bindNull(10).bindNull(11);
    insert.out.bind(12, r.compressedAt).bind(13, r.asideAt == 0 ? std::optional<int64_t>() : r.asideAt);
    if (Error err = insert.out.run()) {
      log::warn("[task] backup journal: the side record of backup {} cannot be taken up ({})", r.backup, err);
      continue;
    }
    ++found;
  }
  if (found > 0)
    log::warn("[task] backup journal: {} backups on no record found again from their side records", found);
  // Records of an older layout, or whose side record went, get one now.
  for (const BackupRecord& r : select("backup != '' AND result_sha256 IS NOT NULL AND ?1 = ?1", ""))
    if (!hasSideRecord(r.backup))
      if (Error err = writeSideRecord(r))
        log::warn("[task] backup journal: the side record of backup {} cannot be written ({})", r.backup,
                  err);
  int orphans = 0;
  for (const std::string& name : backupFiles(folder))
    if (select("backup = ?1", name).empty()) ++orphans;
  if (orphans > 0)
    log::warn(
        "[task] backup journal: {} backups in {} are on no record; they stay there (GET /cache lists them)",
        orphans, folder);
}

}  // namespace kivo::task
