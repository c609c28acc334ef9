// A registered image and the life of one compression of it, step by step. The user's file is only
// ever replaced by a complete, smaller result in one rename, after its original has been copied
// durably into the cache, and only while it is still the file that was copied. A job (see
// compression_job.hpp) holds the claim, the scratch files and a fresh backup for its run, and
// endJob decides, whatever the way out, what of them stays.
#include "app/task/task_image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/task/backup_journal.hpp"
#include "app/task/compression_job.hpp"
#include "app/task/errors.hpp"
#include "app/task/file_claims.hpp"
#include "app/task/image_paths.hpp"
#include "app/task/recipe_choice.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/img/format.hpp"
#include "app/util/path.hpp"
#include "app/util/replace_file.hpp"
#include "app/util/temp_file.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {
namespace {

using Must = util::Destination::Must;

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes folder and the folders above it that are missing, with the user's default permissions.
Error makeFolders(const std::string& folder) {
  if (folder.empty() || isFolder(folder)) return {};
  const std::string parent = util::dirName(folder);
  if (parent != folder)
    if (Error err = makeFolders(parent)) return err;
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return SysError("mkdir", folder, errno);
  return {};
}

Error heldBy(const std::string& holder, const std::string& id) {
  if (holder.empty() || holder == id) return {};
  return Errorf("same file as image {}, compressed under that name", holder);
}

}  // namespace

Error TaskImage::Compress() {
  std::lock_guard lock(work_);
  if (isRemoved()) return ErrImageRemoved;
  if (IsCompressed.load()) return errorAlreadyCompressed;
  if (util::hasNulByte(currentOption().OutputDir)) return ErrNulInOutputDir;
  const std::string source = util::followLinks(filePath());  // a link is compressed as its file
  Result<util::OpenedFile> file = util::openUserFile(source);
  // An unreadable file is no format we know; a special file is named for what it is.
  if (file.err) {
    if (file.out.mode == 0 && !util::entryExists(source))
      return ErrImageMissing;  // deleted since it was added
    return file.out.mode != 0 ? file.err : errorFormatNotSupported;
  }
  Job job(*this, source, std::move(file.out));
  if (Error err = readSource(job)) return err;
  if (Error err = chooseDestination(job)) return err;
  util::Replaced outcome{takeClaim(job)};
  if (!outcome.err) outcome.err = prepare(job);
  if (!outcome.err) outcome = compressInto(job);
  endJob(job, outcome);
  return outcome.err;
}

// What is compressed, and how: a file of a format we know, writable when it is replaced.
Error TaskImage::readSource(Job& job) {
  struct stat before;
  if (::fstat(job.file.fd.get(), &before) != 0) return SysError("stat", job.source, errno);
  // Another name of a file that is compressed already: what it holds is a result, not an original.
  if (Error err = checkClaim(job.file.identity)) return err;
  const std::string sniffed = img::DetectBytesFormat(util::readHead(job.file.fd.get(), 4));
  Result<CompressRecipe> recipe = chooseRecipe(sniffed, currentOption());
  if (recipe.err) return recipe.err;
  job.recipe = std::move(recipe.out);
  job.replacing = isReplacing();
  if (job.replacing && (job.file.mode & S_IWUSR) == 0) return ErrReadOnly;
  job.dates = {before.st_atim, before.st_mtim};
  return {};
}

// Where the result goes, and what may stand there when it takes its place.
Error TaskImage::chooseDestination(Job& job) {
  job.output = OutputPath();
  job.dest = util::followLinks(util::absolutePath(job.output));  // a link stays a link
  // Written there without a backup, and deleted by a restore, the original would be lost.
  if (!job.replacing && util::sameFileAt(job.dest, job.source))
    return Errorf("output {} is the image itself", job.output);
  if (job.replacing && !isReplacingWithDifferentFormat())
    job.destination = {Must::BeVersion, job.file.identity, true};
  else if (isOwnResult(job.dest)) job.destination = {Must::BeVersion, written_->identity, false};
  else if (std::optional<util::FileIdentity> former = formerOutput(job); former)
    job.destination = {Must::BeVersion, *former, false};
  else if (util::entryExists(job.dest))  // somebody else's file: never ours to replace or delete
    return outputExists(job.output);
  else job.destination = {Must::BeAbsent, {}, false};
  return job.replacing ? Error() : outputFolderFor(job.dest);
}

// The image's claim is the job's for its run, and from here on the job ends through endJob, even
// when the claim is refused. Only a compression that replaces the file claims it; one into another
// folder just reads it.
Error TaskImage::takeClaim(Job& job) {
  if (!job.replacing)
    if (Error err = checkClaim(job.file.identity)) return err;
  job.claim = std::move(written().claim);
  job.began = true;
  if (!job.replacing) return {};
  return heldBy(job.claim.take(ID, {job.source, job.file.identity, true}), ID);
}

// Every scratch file is on record before it exists, so that a crash leaves none behind for good;
// and the recipes are lossy: replacing without a backup would destroy the only original.
Error TaskImage::prepare(Job& job) {
  // A backup kept from an earlier failure holds the original and must survive this attempt.
  job.freshBackup = job.replacing && backupPath_.empty();
  const std::string resultScratch = util::TempFile::freshName(util::dirName(job.dest));
  job.scratch.names.push_back(resultScratch);
  if (Error err = job.replacing ? backup(job) : Journal().addScratch(job.scratch.names)) return err;
  // The tools write to a name: one inside a folder of the server's own, which nobody else can
  // swap for a link, and which takes whatever they leave beside it when it goes.
  Result<util::TempFile> tmp = util::TempFile::createInPrivateFolder(resultScratch);
  if (tmp.err) return tmp.err;
  job.result = std::move(tmp.out);
  return {};
}

// What stays of the job, whichever way it ended. A success hands its claim, now on the result, to
// the image. A destination changed before the failure gets its original back; should that fail
// too, the backup stays recorded (and the file claimed) for the next attempt. An untouched one
// just loses the fresh backup, and the claim goes with the job. The scratch file and its names go
// with the job in any case.
void TaskImage::endJob(Job& job, const util::Replaced& outcome) {
  job.ended = true;
  if (!job.began) return;  // refused before it took anything
  if (!outcome.err) {
    written().claim = std::move(job.claim);
    return;
  }
  if (outcome.destinationChanged) (void)unbackup({});  // a failure keeps the backup recorded
  else if (job.freshBackup) dropBackup();
  if (backupPath_.empty()) return;
  Journal().settle(journalId_);
  job.claim.settle(job.source);
  written().claim = std::move(job.claim);
}

// The folder a result in an output folder goes to must exist: made when the option asks for it
// (and, keeping the folder tree, its sub-folders always), else the job fails with a clear reason.
Error TaskImage::outputFolderFor(const std::string& dest) const {
  const std::string folder = util::dirName(dest);
  if (isFolder(folder)) return {};
  const Option& option = currentOption();
  if (!option.CreateOutputDir && !(option.KeepFolders && isFolder(util::absolutePath(option.OutputDir))))
    return ErrOutputFolderMissing;
  return makeFolders(folder);
}

// ---- Claims and the result written

Error TaskImage::checkClaim(const util::FileIdentity& file) const {
  return heldBy(Claims().holder(keyOf(file)), ID);
}

void TaskImage::releaseClaim() {
  if (written_) written_->claim.release();
}

TaskImage::Written& TaskImage::written() {
  if (!written_) written_ = std::make_unique<Written>();
  return *written_;
}

void TaskImage::recordResult(const std::string& file, const util::FileIdentity& identity) {
  written().file = file;
  written_->identity = identity;
}

bool TaskImage::isOwnResult(const std::string& file) const {
  if (!written_ || written_->file.empty() || written_->file != file) return false;
  Result<util::FileIdentity> now = util::identityOf(file);
  return !now.err && now.out.sameContent(written_->identity);
}

// ---- Removal and the option

void TaskImage::markRemoved() {
  std::lock_guard lock(state_);
  removed_ = true;
}

bool TaskImage::isRemoved() {
  std::lock_guard lock(state_);
  return removed_;
}

void TaskImage::dropCacheFiles() {
  std::lock_guard lock(work_);
  dropBackup();
  // A removed image is forgotten: its result in an output folder becomes a file like any other.
  if (written_) (void)Journal().drop(std::exchange(written_->outputRecord, 0));
  releaseClaim();
  std::lock_guard thumbnailLock(thumbnail_);
  if (!thumbnailPath_.empty()) ::unlink(thumbnailPath_.c_str());
  thumbnailPath_.clear();
}

void TaskImage::setBackupPath(std::string path) {
  std::lock_guard lock(state_);
  backupPath_ = std::move(path);
}

void TaskImage::attachOption(std::shared_ptr<const Option> option) {
  std::lock_guard lock(work_);
  if (IsCompressed.load()) return;
  std::lock_guard stateLock(state_);
  option_ = std::move(option);
}

}  // namespace kivo::task
