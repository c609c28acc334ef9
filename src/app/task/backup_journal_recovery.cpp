// What the journal does at start after a crash: stops the tools the dead server left running,
// deletes the scratch files it or their side records know, and reconciles every record whose
// compression or restore was under way, by the state it was left in (record_states.hpp), with the
// files as the crash left them. A backup is deleted here only when the image holds the same bytes;
// otherwise it is kept.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "app/task/backup_journal.hpp"
#include "app/task/backup_proof.hpp"
#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/record_states.hpp"
#include "app/task/scratch_records.hpp"
#include "app/task/side_records.hpp"
#include "app/util/copy_file.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/file_hash.hpp"
#include "app/util/folder_handle.hpp"
#include "app/util/img/execute.hpp"
#include "app/util/log.hpp"
#include "app/util/path.hpp"
#include "app/util/stray_processes.hpp"
#include "app/util/temp_file.hpp"

namespace kivo::task {
namespace {

// Thumbnails are made by the thousand and can always be made again, so their scratch files are
// not worth a flush of the journal each: the server that holds the cache folder sweeps them
// instead. It sweeps those of backups and side records too, which no other server can be writing
// (the cache folder is its alone), and which a lost journal no longer names.
void sweepCacheScratch() {
  for (std::string_view sub : {kThumbnailFolder, kBackupFolder, kRecordFolder}) {
    const std::string folder = existingCacheFolder(sub);
    if (folder.empty()) continue;
    util::FolderHandle dir(::opendir(folder.c_str()));
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (util::isScratchName(name)) util::deleteLeftScratch(util::joinPath(folder, name));
    }
  }
}

// The backup's bytes written over the file's own, which keeps every link to it; only bytes proven
// to be the original's.
Error putBackInPlace(const std::string& backup, const OriginalProof& proof, const std::string& image) {
  Result<util::UniqueFd> fd = openProvenBackup(backup, proof);
  if (fd.err) return fd.err;
  return util::overwriteInPlace(fd.out.get(), backup, image).err;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool holdsOriginal(const std::string& file, const BackupRecord& record) {
  if (record.originalSha256.empty()) return false;
  Result<util::FileIdentity> now = util::identityOf(file);
  if (now.err || now.out.size != record.originalSize) return false;
  Result<std::string> sha = util::sha256OfFile(file);
  return !sha.err && sha.out == record.originalSha256;
}

bool sameBytes(const std::string& a, const std::string& b) {
  Result<bool> same = util::sameBytes(a, b);
  return !same.err && same.out;
}

}  // namespace

bool holdsResult(const std::string& file, const ResultMark& mark, util::FileIdentity* identity) {
  Result<util::FileIdentity> now = util::identityOf(file);
  if (now.err || now.out.size != mark.size) return false;
  Result<std::string> sha = util::sha256OfFile(file);
  if (sha.err || sha.out != mark.sha256) return false;
  if (identity) *identity = now.out;
  return true;
}

// Called by open(), which holds mu_.
void BackupJournal::recover() {
  // The journal's rows, and the side records, which outlast a journal that was lost.
  std::vector<std::string> scratch = recordedScratch();
  {
    Result<util::sql::Statement> query = db_.prepare("SELECT path FROM scratch");
    if (!query.err)
      for (Result<bool> row = query.out.step(); row.out; row = query.out.step())
        scratch.push_back(query.out.text(0));
  }
  std::sort(scratch.begin(), scratch.end());
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  util::stopStrayTools(img::toolSettings().folder, scratch);
  for (const std::string& path : scratch) util::deleteLeftScratch(path);
  if (!scratch.empty()) (void)db_.exec("DELETE FROM scratch");
  clearScratchRecords();
  sweepCacheScratch();

  for (const BackupRecord& record : unsettled()) reconcile(record);

  std::lock_guard pathsLock(pathsMu_);
  Result<util::sql::Statement> query =
      db_.prepare("SELECT DISTINCT path FROM backups WHERE settled = 1 AND result_sha256 IS NOT NULL");
  if (!query.err)
    for (Result<bool> row = query.out.step(); row.out; row = query.out.step())
      paths_.insert(query.out.text(0));
  anyResults_.store(!paths_.empty());
}

std::vector<BackupRecord> BackupJournal::unsettled() { return select("settled = 0 AND ?1 = ?1", ""); }

// One record whose compression or restore the crash interrupted, by the state it was left in.
void BackupJournal::reconcile(const BackupRecord& record) {
  switch (stateOf(record)) {
    case RecordState::OutputPlacing: return reconcileOutput(record);
    case RecordState::Begun:
    case RecordState::Placing: return reconcileInPlace(record);
    case RecordState::Settled:
    case RecordState::Kept:
    case RecordState::OutputSettled: return;  // nothing was under way
  }
}

void BackupJournal::markSettled(int64_t id) {
  Result<util::sql::Statement> stmt = db_.prepare("UPDATE backups SET settled = 1 WHERE id = ?");
  if (!stmt.err) (void)stmt.out.bind(1, id).run();
}

// A result in an output folder is on record while it is in place.
void BackupJournal::reconcileOutput(const BackupRecord& record) {
  if (record.result && holdsResult(record.output, *record.result)) markSettled(record.id);
  else forget(record.id, "");
}

// Begun: the image was never replaced; Placing: it holds either version, or, written into in
// place, neither.
void BackupJournal::reconcileInPlace(const BackupRecord& record) {
  const bool placing = stateOf(record) == RecordState::Placing;
  Result<std::string> folder = privateCacheFolder(kBackupFolder);
  const std::string backup = folder.err ? std::string() : util::joinPath(folder.out, record.backup);
  const std::string image = util::followLinks(record.path);
  const bool conversion = !record.format.empty();
  if (backup.empty() || !util::entryExists(backup)) {  // never written, or already put back and deleted
    // A restore of a conversion that an older server cut short after the backup went: the
    // original is back, and the WebP beside it goes too.
    if (placing && conversion && util::entryExists(image) && holdsOriginal(image, record) &&
        holdsResult(record.output, *record.result))
      ::unlink(record.output.c_str());
    forget(record.id, record.backup);
    return;
  }
  if (!isRegularFile(backup)) {
    log::warn("[task] backup journal: the backup {} of {} is not a regular file; it is left as it is", backup,
              record.path);
    markSettled(record.id);
    return;
  }
  const bool original = util::entryExists(image) && sameBytes(image, backup);
  const bool result = placing && holdsResult(record.output, *record.result);
  if (original && (conversion || !result)) {
    // The image holds its original: the compression never replaced it, the restore put it back,
    // or a conversion had yet to delete it. Nothing of the compression stays.
    if (conversion && result) ::unlink(record.output.c_str());
    ::unlink(backup.c_str());
    forget(record.id, record.backup);
    return;
  }
  if (result) {  // the result took the image's place, and the restore had not begun to undo it
    markSettled(record.id);
    return;
  }
  // Cut short while the server wrote a result (or, restoring, the original) into a file with
  // several links: neither version, and no edit of the user's. The original, which the backup
  // holds, goes back the same way, so that every link sees it.
  if (placing && writtenInPlace(record) && util::entryExists(image)) {
    const OriginalProof proof{record.originalSize, record.originalSha256};
    if (Error err = putBackInPlace(backup, proof, image)) {
      log::warn(
          "[task] backup journal: {} was cut short while the server wrote it and cannot be put back ({}); "
          "its backup {} is kept",
          record.path, err, backup);
      return;  // unsettled: the next start tries again
    }
    ::unlink(backup.c_str());
    forget(record.id, record.backup);
    log::warn("[task] backup journal: {} was cut short while the server wrote it; its original is back",
              record.path);
    return;
  }
  // The image is neither: changed by its user while the server was down. The backup holds its
  // original and stays.
  log::warn("[task] backup journal: {} changed while the server was down; its backup {} is kept", record.path,
            backup);
  markSettled(record.id);
}

}  // namespace kivo::task
