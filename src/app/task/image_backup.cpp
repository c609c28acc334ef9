// The backup of an image compressed in place: on record before it is written, written under a
// scratch name and flushed before it takes its name, so that a half-written backup never poses as
// an original; put back only when proven to hold the original; an older one that is still needed
// moves aside rather than being overwritten.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "app/task/backup_journal.hpp"
#include "app/task/backup_proof.hpp"
#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/compression_job.hpp"
#include "app/task/errors.hpp"
#include "app/task/image_paths.hpp"
#include "app/util/copy_file.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/path.hpp"
#include "app/util/replace_file.hpp"
#include "app/util/temp_file.hpp"

namespace kivo::task {
namespace {

// A file at the usual backup name is an older backup of the path that is still needed (its image
// was changed since, or the journal that knew it was lost): it keeps its bytes under a name of its
// own before a new backup takes the usual one. A second link rather than a rename, so that a crash
// in between leaves the bytes under at least the name the journal gives.
Error moveAsideOlderBackup(const std::string& folder, const std::string& name, const std::string& path) {
  const std::string current = util::joinPath(folder, name);
  struct stat st;
  if (::lstat(current.c_str(), &st) != 0) return {};
  const int64_t owner = Journal().byBackup(name);
  const std::string aside =
      owner != 0 ? asideName(path, owner) : asideName(path, 0) + "-" + std::to_string(st.st_ino);
  const std::string asidePath = util::joinPath(folder, aside);
  if (::link(current.c_str(), asidePath.c_str()) != 0) {
    // Linked already by an attempt that a crash cut short: it must be the same file.
    struct stat there;
    if (errno != EEXIST || ::lstat(asidePath.c_str(), &there) != 0 || there.st_ino != st.st_ino)
      return Errorf("cannot keep the older backup {}: {}", current, SysError("link", asidePath, errno));
  }
  if (Error err = util::syncPath(folder)) return err;
  if (Error err = Journal().renameBackup(owner, name, aside)) return err;
  // Originals moved aside are where the cache grows unseen: the retention rule runs as they come.
  Journal().sweepAside();
  return {};
}

}  // namespace

// The journal's record comes first: from then on a crash at any point is sorted out at the next
// start, from the record and the files.
Error TaskImage::backup(Job& job) {
  // A recorded backup already holds the original; its record serves this job.
  if (!backupPath_.empty())
    return Journal().restart(journalId_, currentOption().Format, job.dest, job.scratch.names);
  Result<std::string> folder = privateCacheFolder(kBackupFolder);
  if (folder.err) return folder.err;
  const std::string name = cacheName(Path);
  if (Error err = moveAsideOlderBackup(folder.out, name, filePath())) return err;
  const std::string backupScratch = util::TempFile::freshName(folder.out);
  job.scratch.names.push_back(backupScratch);  // on record with the result's, before either exists
  const util::OpenedFile& file = job.file;
  const BackupRecord record{.path = filePath(),
                            .backup = name,
                            .originalSize = file.identity.size,
                            .originalMtimeNs = util::nanoseconds(file.identity.mtime),
                            .originalMode = static_cast<mode_t>(file.mode & 07777),
                            .originalSha256 = {},  // known once the backup is written
                            .format = currentOption().Format,
                            .output = job.dest,
                            .outputDir = {},
                            .result = std::nullopt,
                            .compressedAt = static_cast<int64_t>(::time(nullptr))};
  Result<int64_t> id = Journal().begin(record, job.scratch.names);
  if (id.err) return id.err;
  std::string target = util::joinPath(folder.out, name);
  Result<std::string> sha = writeBackup(job, backupScratch, target);
  if (sha.err) {
    (void)Journal().drop(id.out);
    return sha.err;
  }
  written().backup = {file.identity.size, std::move(sha.out)};
  setBackupPath(std::move(target));
  originalMode_ = record.originalMode;
  journalId_ = id.out;
  return {};
}

// Written under a scratch name and renamed once flushed: a half-written backup never poses as an
// original. Gives the SHA-256 of the original, taken on the way, which proves the backup later.
Result<std::string> TaskImage::writeBackup(const Job& job, const std::string& scratch,
                                           const std::string& target) {
  Result<util::TempFile> tmp = util::TempFile::createAt(scratch);
  if (tmp.err) return {{}, tmp.err};
  Result<std::string> sha =
      util::copyOpenFileHashed(job.file.fd.get(), job.source, tmp.out.fd(), tmp.out.path());
  if (sha.err) return sha;
  // Written to while it was copied, the file would leave a backup of neither version.
  struct stat st;
  if (::fstat(job.file.fd.get(), &st) != 0 || !util::FileIdentity::of(st).unchanged(job.file.identity))
    return {{}, ErrImageChanged};
  if (Error err = tmp.out.commitTo(target)) return {{}, err};
  return sha;
}

Error TaskImage::unbackup(const util::Destination& destination) {
  if (backupPath_.empty()) return errorNoBackup;
  if (Error err = putOriginalBack(destination)) {
    Journal().settle(journalId_);
    return err;  // the backup stays for another attempt
  }
  // The WebP goes while the backup is still there: a crash in between leaves the original beside
  // its backup and the WebP, which the next start recognises and clears up.
  if (isReplacingWithDifferentFormat()) {
    const std::string webp = util::absolutePath(OutputPath());
    if (isOwnResult(webp)) ::unlink(webp.c_str());
  }
  Error result;
  if (::unlink(backupPath_.c_str()) != 0) result = SysError("remove", backupPath_, errno);
  setBackupPath({});
  (void)Journal().drop(std::exchange(journalId_, 0));
  return result;
}

Error TaskImage::putOriginalBack(const util::Destination& destination) {
  // Through the image's links, also to a file a conversion deleted: a link stays a link.
  const std::string dest = util::linkTarget(filePath());
  ScratchRows scratch;
  scratch.names.push_back(util::TempFile::freshName(util::dirName(dest)));
  if (Error err = Journal().beginRestore(journalId_, scratch.names.front())) return err;
  Result<util::TempFile> tmp = util::TempFile::createAt(scratch.names.front());
  if (tmp.err) return tmp.err;
  // Only bytes proven to be the original go back; anything else leaves the image and the backup.
  if (Error err = copyProvenBackup(backupPath_, written().backup, tmp.out.fd(), tmp.out.path()))
    return Errorf("{}; the image and its backup are kept", err);
  // A file recreated after a WebP conversion gets the permission bits the original had.
  const util::ReplaceRules rules{
      .attributesFrom = {}, .newFileMode = originalMode_, .keepHardLinks = true, .destination = destination};
  Error err = util::replaceFile(tmp.out, dest, rules).err;
  return err == util::ErrDestinationChanged ? ErrImageChanged : err;
}

void TaskImage::dropBackup() {
  if (backupPath_.empty()) return;
  ::unlink(backupPath_.c_str());
  setBackupPath({});
  (void)Journal().drop(std::exchange(journalId_, 0));
}

}  // namespace kivo::task
