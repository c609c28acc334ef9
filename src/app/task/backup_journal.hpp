// The backup journal: an SQLite database in the cache folder that remembers every backup of a
// replacing compression, so that undo outlasts the process, and every scratch file a compression
// may leave in a user's folder, so that a crash leaves nothing behind that the next start cannot
// clean up. It is written ahead of the files: a record exists before its backup is written, the
// result is noted before it takes the image's place, and a record goes only once its backup has
// been put back or deleted. Whatever a crash interrupts is sorted out when the journal is opened.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/sqlite.hpp"
#include "app/util/unique_fd.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {

// A result as it was written.
struct ResultMark {
  int64_t size = 0;
  int64_t mtimeNs = 0;  // kUnknownTime while a result is written into a hard-linked file
  std::string sha256;
};
inline constexpr int64_t kUnknownTime = -1;

struct BackupRecord {
  int64_t id = 0;
  std::string path;    // the image, absolute, as it was registered
  std::string backup;  // file name in the backup folder; empty for a result in an output folder
  int64_t originalSize = 0;
  int64_t originalMtimeNs = 0;
  mode_t originalMode = 0;
  std::string originalSha256;  // empty in a record older than hashes of originals
  std::string format;          // the option's format; empty when the image kept its own
  std::string output;          // the result, absolute, links followed
  std::string outputDir;       // the option's output folder, absolute; empty when replacing
  std::optional<ResultMark> result;
  int64_t compressedAt = 0;  // seconds since the epoch
  int64_t asideAt = 0;       // when the backup was moved aside for a newer one; 0 while it was not
  bool settled = false;      // nothing of it is under way (see record_states)
};

class BackupJournal {
 public:
  // Opens the journal in the cache folder (making it), brings an older layout up to date and
  // reconciles it with the files after a crash. A journal that cannot be used is reported on one
  // line and moved aside, and a fresh one takes its place, which takes up the backups again from
  // their side records; when that fails too, the process goes on without one and undo lasts only
  // while it runs. The error, fatal to the start, when another live server holds the cache folder:
  // one server's start-up would break the other's undo.
  Error open();
  // Originals moved aside for a newer backup are deleted this many days after; 0 keeps them.
  void setRetention(int64_t days) { keepDays_.store(days); }
  int64_t retention() const { return keepDays_.load(); }
  bool enabled() const { return enabled_.load(); }

  // Before a replacing compression writes its backup: the record, and the scratch files the
  // compression may make. The record's ID; 0 without a journal.
  Result<int64_t> begin(const BackupRecord& record, const std::vector<std::string>& scratch);
  // A kept backup (its copy back failed earlier) serves a new attempt with this option.
  Error restart(int64_t id, const std::string& format, const std::string& output,
                const std::vector<std::string>& scratch);
  // Before the result takes the image's place, with the SHA-256 of the original the backup holds;
  // the record's side record is written then too.
  Error noteResult(int64_t id, const ResultMark& mark, const std::string& originalSha256);
  // The result is in place: the record is what a later start restores from.
  void settle(int64_t id);
  // Before a restore puts the original back over the result.
  Error beginRestore(int64_t id, const std::string& scratch);
  // The backup has been put back or deleted.
  Error drop(int64_t id);

  // The record whose backup has this file name; 0 when none has.
  int64_t byBackup(const std::string& name);
  // The backup was moved aside under name for a newer one: retention counts from now.
  Error renameBackup(int64_t id, const std::string& from, const std::string& name);
  // Deletes the originals moved aside longer ago than the retention, each with a log line.
  void sweepAside();

  // A result written into an output folder, before it takes its place there (record.backup empty,
  // record.result set); settled once in place. The record's ID; 0 without a journal.
  Result<int64_t> beginOutput(const BackupRecord& record);
  // The newest settled record of a result of path written to output.
  std::optional<BackupRecord> outputRecord(const std::string& path, const std::string& output);
  // Every record, for a look at what the cache holds.
  std::vector<BackupRecord> all();

  // Scratch files of a compression that makes no backup, before they exist; and all scratch
  // files, once they are gone.
  Error addScratch(const std::vector<std::string>& scratch);
  void forgetScratch(const std::vector<std::string>& scratch);

  // Whether any finished compression is on record: a folder of images none of which was ever
  // compressed is registered without a look at the journal.
  bool anyResults() const { return anyResults_.load(std::memory_order_relaxed); }
  // Whether the path may have finished compressions on record (no false negatives).
  bool mayHave(const std::string& path) const;
  // The finished compressions of the path, newest first.
  std::vector<BackupRecord> recordsFor(const std::string& path);
  // The finished conversions in place of images at or under the folder (absolute and clean).
  std::vector<BackupRecord> conversionsUnder(const std::string& folder);

 private:
  Error openAt(const std::string& file);
  Error lockFolder(const std::string& folder);
  void startAfresh(const std::string& file, const Error& why);
  void takeUpSideRecords();
  void forget(int64_t id, const std::string& backup);
  Error check();
  Result<int64_t> version();  // sets newerLayout_
  Error migrate();
  void recover();
  void reconcile(const BackupRecord& record);
  void reconcileOutput(const BackupRecord& record);
  void reconcileInPlace(const BackupRecord& record);
  void markSettled(int64_t id);
  std::vector<BackupRecord> unsettled();
  std::vector<BackupRecord> select(std::string_view where, const std::string& key);  // ?1 is key
  Error addScratchLocked(const std::vector<std::string>& scratch);
  Error transaction(const auto& steps);
  // Runs steps without waiting for the disk: for changes that a crash may lose, because the
  // next start works them out from the files.
  void lightly(const auto& steps);

  std::mutex mu_;  // guards db_ and lock_; taken after any image's lock, held while the disk syncs
  util::sql::Db db_;
  util::UniqueFd lock_;  // the cache folder, locked for the life of the process: one server per cache
  // Apart from mu_ (and taken after it), so that an include never waits for the disk.
  mutable std::mutex pathsMu_;
  std::unordered_set<std::string> paths_;  // pathsMu_: paths with finished compressions on record
  std::atomic<bool> enabled_{false};
  bool newerLayout_ = false;  // the journal was written by a newer server: left exactly as it is
  std::atomic<bool> anyResults_{false};
  std::atomic<int64_t> keepDays_{30};
};

// Whether the file holds the result as it was written: the same size, then the same SHA-256. The
// date is no proof either way: a copy keeps the bytes under a new date. Gives the file's identity
// as it was checked.
bool holdsResult(const std::string& file, const ResultMark& mark, util::FileIdentity* identity = nullptr);

// The journal of the process.
BackupJournal& Journal();

// The scratch names one operation put on record, forgotten when it ends: by then each file has
// become its destination or been deleted. Declared before the files, so that it outlives them.
struct ScratchRows {
  std::vector<std::string> names;
  ScratchRows() = default;
  ScratchRows(const ScratchRows&) = delete;
  ScratchRows& operator=(const ScratchRows&) = delete;
  ~ScratchRows() { Journal().forgetScratch(names); }
};

// The name an older backup of path moves to when a new compression of path needs the usual name:
// one no base64 name and no long-path name can be.
std::string asideName(const std::string& path, int64_t id);

}  // namespace kivo::task
