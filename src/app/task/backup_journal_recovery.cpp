// What the journal does at start after a crash: stops the tools the dead server left running,
// deletes the scratch files it knows, and reconciles every record whose compression or restore
// was under way with the files as the crash left them. A backup is deleted here only when the
// image holds the same bytes; otherwise it is kept.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/task/backup_journal.hpp"
#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/util/copy_file.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/file_hash.hpp"
#include "app/util/img/execute.hpp"
#include "app/util/log.hpp"
#include "app/util/path.hpp"
#include "app/util/stray_processes.hpp"

namespace kivo::task {
namespace {

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The scratch file, or the private folder a tool wrote in with everything in it (never following a
// link), and whatever a tool made from its name (advpng writes "<name>.tmp<n>").
void deleteScratch(const std::string& path) {
  struct stat st;
  std::error_code ignored;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) std::filesystem::remove_all(path, ignored);
  else ::unlink(path.c_str());
  const std::string prefix = util::baseName(path) + ".";
  std::unique_ptr<DIR, CloseDir> dir(::opendir(util::dirName(path).c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
      ::unlink(util::joinPath(util::dirName(path), name).c_str());
  }
}

// Thumbnails are made by the thousand and can always be made again, so their scratch files are
// not worth a flush of the journal each: the server that holds the journal sweeps them instead.
void sweepThumbnailScratch() {
  Result<std::string> folder = privateCacheFolder(kThumbnailFolder);
  if (folder.err) return;
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.out.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with(".kivo-") && name.ends_with(".tmp"))
      ::unlink(util::joinPath(folder.out, name).c_str());
  }
}

// The backup's bytes written over the file's own, which keeps every link to it.
Error putBackInPlace(const std::string& backup, const std::string& image) {
  util::UniqueFd fd(::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return SysError("open", backup, errno);
  return util::overwriteInPlace(fd.get(), backup, image).err;
}

bool sameBytes(const std::string& a, const std::string& b) {
  Result<bool> same = util::sameBytes(a, b);
  return !same.err && same.out;
}

}  // namespace

bool holdsResult(const std::string& file, const ResultMark& mark, util::FileIdentity* identity) {
  Result<util::FileIdentity> now = util::identityOf(file);
  if (now.err || now.out.size != mark.size) return false;
  if (mark.mtimeNs != kUnknownTime && nanoseconds(now.out.mtime) != mark.mtimeNs) return false;
  Result<std::string> sha = util::sha256OfFile(file);
  if (sha.err || sha.out != mark.sha256) return false;
  if (identity) *identity = now.out;
  return true;
}

// Called by open(), which holds mu_.
void BackupJournal::recover() {
  std::vector<std::string> scratch;
  {
    Result<util::sql::Statement> query = db_.prepare("SELECT path FROM scratch");
    if (!query.err)
      for (Result<bool> row = query.out.step(); row.out; row = query.out.step())
        scratch.push_back(query.out.text(0));
  }
  util::stopStrayTools(img::toolFolder(), scratch);
  for (const std::string& path : scratch) deleteScratch(path);
  if (!scratch.empty()) (void)db_.exec("DELETE FROM scratch");
  sweepThumbnailScratch();

  for (const BackupRecord& record : unsettled()) reconcile(record);

  std::lock_guard pathsLock(pathsMu_);
  Result<util::sql::Statement> query =
      db_.prepare("SELECT DISTINCT path FROM backups WHERE settled = 1 AND result_sha256 IS NOT NULL");
  if (!query.err)
    for (Result<bool> row = query.out.step(); row.out; row = query.out.step())
      paths_.insert(query.out.text(0));
  anyResults_.store(!paths_.empty());
}

std::vector<BackupRecord> BackupJournal::unsettled() {
  std::vector<BackupRecord> found;
  Result<util::sql::Statement> query = db_.prepare(
      "SELECT id, path, backup, original_size, original_mtime_ns, original_mode, format, output, "
      "result_size, "
      "result_mtime_ns, result_sha256, compressed_at FROM backups WHERE settled = 0");
  if (query.err) return found;
  for (Result<bool> row = query.out.step(); row.out; row = query.out.step()) {
    BackupRecord r;
    r.id = query.out.int64(0);
    r.path = query.out.text(1);
    r.backup = query.out.text(2);
    r.format = query.out.text(6);
    r.output = query.out.text(7);
    if (!query.out.isNull(10))
      r.result = ResultMark{query.out.int64(8), query.out.int64(9), query.out.text(10)};
    found.push_back(std::move(r));
  }
  return found;
}

// One record whose compression or restore the crash interrupted.
void BackupJournal::reconcile(const BackupRecord& record) {
  Result<std::string> folder = privateCacheFolder(kBackupFolder);
  const std::string backup = folder.err ? std::string() : util::joinPath(folder.out, record.backup);
  const std::string image = util::followLinks(record.path);
  auto run = [this](std::string_view sqlText, int64_t id) {
    Result<util::sql::Statement> stmt = db_.prepare(sqlText);
    if (!stmt.err) (void)stmt.out.bind(1, id).run();
  };
  if (backup.empty() || !exists(backup)) {  // never written, or already put back and deleted
    run("DELETE FROM backups WHERE id = ?", record.id);
    return;
  }
  const bool conversion = !record.format.empty();
  const bool original = exists(image) && sameBytes(image, backup);
  const bool result = record.result && holdsResult(record.output, *record.result);
  if (original && (conversion || !result)) {
    // The image holds its original: the compression never replaced it, the restore put it back,
    // or a conversion had yet to delete it. Nothing of the compression stays.
    if (conversion && result) ::unlink(record.output.c_str());
    ::unlink(backup.c_str());
    run("DELETE FROM backups WHERE id = ?", record.id);
    return;
  }
  if (result) {  // the result took the image's place, and the restore had not begun to undo it
    run("UPDATE backups SET settled = 1 WHERE id = ?", record.id);
    return;
  }
  // Cut short while the server wrote a result (or, restoring, the original) into a file with
  // several links: neither version, and no edit of the user's. The original, which the backup
  // holds, goes back the same way, so that every link sees it.
  if (record.result && record.result->mtimeNs == kUnknownTime && exists(image)) {
    if (Error err = putBackInPlace(backup, image)) {
      log::warn(
          "[task] backup journal: {} was cut short while the server wrote it and cannot be put back ({}); "
          "its backup {} is kept",
          record.path, err, backup);
      return;  // unsettled: the next start tries again
    }
    ::unlink(backup.c_str());
    run("DELETE FROM backups WHERE id = ?", record.id);
    log::warn("[task] backup journal: {} was cut short while the server wrote it; its original is back",
              record.path);
    return;
  }
  // The image is neither: changed by its user, or cut short while written into a hard-linked file.
  // The backup holds its original and stays.
  log::warn("[task] backup journal: {} changed while the server was down; its backup {} is kept", record.path,
            backup);
  run("UPDATE backups SET settled = 1 WHERE id = ?", record.id);
}

}  // namespace kivo::task
