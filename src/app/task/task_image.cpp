// A registered image: how images are made, the paths it answers with, its thumbnail, and the
// compression with its backup and the restore that undoes it. The user's file is only ever
// replaced by a complete, smaller result in one rename, after its original has been copied
// durably into the cache, and only while it is still the file that was copied; a restore only
// ever replaces the result it wrote.
#include "app/task/task_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <new>
#include <utility>

#include "app/task/backup_journal.hpp"
#include "app/task/backup_proof.hpp"
#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/errors.hpp"
#include "app/task/file_claims.hpp"
#include "app/task/image_paths.hpp"
#include "app/task/recipe_choice.hpp"
#include "app/util/copy_file.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/file_hash.hpp"
#include "app/util/file_io.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/result_check.hpp"
#include "app/util/img/thumbnail.hpp"
#include "app/util/path.hpp"
#include "app/util/prefault.hpp"
#include "app/util/replace_file.hpp"
#include "app/util/temp_file.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {
namespace {

// Two names of one file, e.g. an output folder that is the image's own folder reached through a
// symbolic link.
bool sameFile(const std::string& a, const std::string& b) {
  Result<util::FileIdentity> ia = util::identityOf(a), ib = util::identityOf(b);
  return !ia.err && !ib.err && ia.out.sameFile(ib.out);
}

using Must = util::Destination::Must;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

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

Error outputExists(const std::string& output) { return Errorf("output {} already exists", output); }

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

// A name of the scratch file that leads to the very file its descriptor holds, whatever happens
// to its own name meanwhile, and that opens afresh (with an offset of its own).
std::string throughDescriptor(const util::TempFile& tmp) {
  return "/proc/self/fd/" + std::to_string(tmp.fd());
}

}  // namespace

// One compression as it was set up: what is read, and where the result goes.
struct TaskImage::Attempt {
  std::string source;             // the image's file, links followed
  const util::OpenedFile& file;   // source, open since the start
  std::string output;             // OutputPath()
  std::string dest;               // output made absolute, links followed
  util::Destination destination;  // what may stand at dest when the result takes its place
  bool replacing;
  CompressRecipe recipe;
  std::array<timespec, 2> dates;  // the source's access and modification times before it was read
  int64_t formerOutput = 0;       // the record of a result an earlier run wrote at dest, replaced now
};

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
  struct stat before;
  if (::fstat(file.out.fd.get(), &before) != 0) return SysError("stat", source, errno);
  // Another name of a file that is compressed already: what it holds is a result, not an original.
  if (Error err = checkClaim(file.out.identity)) return err;
  const std::string sniffed = img::DetectBytesFormat(util::readHead(file.out.fd.get(), 4));
  Result<CompressRecipe> recipe = chooseRecipe(sniffed, currentOption());
  if (recipe.err) return recipe.err;
  const bool replacing = isReplacing();
  if (replacing && (file.out.mode & S_IWUSR) == 0) return ErrReadOnly;

  Attempt attempt{source, file.out,  OutputPath(), "",
                  {},     replacing, recipe.out,   {before.st_atim, before.st_mtim}};
  attempt.dest = util::followLinks(util::absolutePath(attempt.output));  // a link stays a link
  // Written there without a backup, and deleted by a restore, the original would be lost.
  if (!replacing && sameFile(attempt.dest, source))
    return Errorf("output {} is the image itself", attempt.output);
  if (replacing && !isReplacingWithDifferentFormat())
    attempt.destination = {Must::BeVersion, file.out.identity, true};
  else if (isOwnResult(attempt.dest)) attempt.destination = {Must::BeVersion, written_->identity, false};
  else if (std::optional<util::FileIdentity> former = formerOutput(attempt); former)
    attempt.destination = {Must::BeVersion, *former, false};
  else if (util::entryExists(attempt.dest))  // somebody else's file: never ours to replace or delete
    return outputExists(attempt.output);
  else attempt.destination = {Must::BeAbsent, {}, false};

  if (!replacing)
    if (Error err = outputFolderFor(attempt.dest)) return err;
  if (Error err = claimFile(source, file.out.identity, replacing)) return err;
  // A backup kept from an earlier failure holds the original and must survive this attempt.
  const bool freshBackup = replacing && backupPath_.empty();
  // Every scratch file is on record before it exists, so that a crash leaves none behind for good.
  ScratchRows scratch;
  const std::string resultScratch = util::TempFile::freshName(util::dirName(attempt.dest));
  scratch.names.push_back(resultScratch);
  // The recipes are lossy: replacing without a backup would destroy the only original.
  Error prepared = replacing ? backup(attempt, scratch) : Journal().addScratch(scratch.names);
  if (prepared) {
    releaseClaim();
    return prepared;
  }
  // The tools write to a name: one inside a folder of the server's own, which nobody else can
  // swap for a link, and which takes whatever they leave beside it when it goes.
  Result<util::TempFile> tmp = util::TempFile::createInPrivateFolder(resultScratch);
  util::Replaced outcome{tmp.err};
  if (!tmp.err) outcome = compressInto(tmp.out, attempt);
  if (!outcome.err) return {};
  // A destination changed before the failure gets its original back; should that fail too, the
  // backup stays recorded (and the file claimed) for the next attempt. An untouched one just loses
  // the fresh backup.
  if (outcome.destinationChanged) (void)unbackup({});  // a failure keeps the backup recorded
  else if (freshBackup) dropBackup();
  if (backupPath_.empty()) {
    releaseClaim();
  } else {  // kept for the next attempt
    Journal().settle(journalId_);
    written_->claim.settle(source);
  }
  return outcome.err;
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

// Runs the recipe into tmp and, when the result is smaller, puts it in dest's place.
util::Replaced TaskImage::compressInto(util::TempFile& tmp, const Attempt& attempt) {
  // Without the original's outline no result could be proven to be its picture.
  Result<img::Shape> original = img::readShape(attempt.source);
  if (original.err) return {original.err};
  if (Result<std::string> run = attempt.recipe(attempt.source, tmp.path()); run.err) return {run.err};
  if (Error err = tmp.reopen()) return {err};  // a tool may have put another file at the name
  // The exit status proves nothing: nothing takes a file's place, nor lands in an output folder,
  // before it has been decoded whole.
  const Option& option = currentOption();
  const std::string_view format = option.Format.empty() ? std::string_view(original.out.format) : img::kWebp;
  // Lossless mode in the image's own format promises the original's pixels: proven here, once
  // every step (metadata removal too) is done.
  if (Error err = option.Lossless && option.Format.empty()
                      ? img::checkLosslessResult(throughDescriptor(tmp), original.out, attempt.file.fd.get())
                      : img::checkResult(throughDescriptor(tmp), original.out, format))
    return {err};
  struct stat st;
  if (::fstat(tmp.fd(), &st) != 0) return {SysError("stat", tmp.path(), errno)};
  CompressedSize.store(st.st_size);
  // A link is measured by the file it leads to, not by its own few bytes.
  const int64_t originalSize = attempt.source == filePath() ? OriginalSize : attempt.file.identity.size;
  if (st.st_size >= originalSize) {
    // Replacing, the original was never touched; an output folder keeps the result regardless.
    if (!attempt.replacing) (void)place(tmp, attempt);
    return {ErrorCompressLarger};
  }
  util::Replaced placed = place(tmp, attempt);
  if (placed.err) return placed;
  if (isReplacingWithDifferentFormat())
    if (Error err = finishConversion(attempt)) return {err};
  IsCompressed.store(true);
  Journal().settle(journalId_);
  // The claim moves to the result: a file renamed into place is a new file.
  (void)written_->claim.take(ID, {written_->file, written_->identity, false});
  return {};
}

// Puts the result in dest's place and records it as this image's.
util::Replaced TaskImage::place(util::TempFile& tmp, const Attempt& attempt) {
  // Read before it gets its dates: a read may move the access time.
  const bool journaled = attempt.replacing && journalId_ != 0;
  const bool journaledOutput = !attempt.replacing && Journal().enabled();
  Result<std::string> sha =
      journaled || journaledOutput ? util::sha256OfFile(throughDescriptor(tmp)) : Result<std::string>{};
  if (sha.err) return {sha.err};
  if (currentOption().KeepDates && ::futimens(tmp.fd(), attempt.dates.data()) != 0)
    return {SysError("utimes", tmp.path(), errno)};
  // On record before it takes the image's place, so that a later start knows the result as ours.
  if (journaled)
    if (Error err = noteResult(tmp, attempt, sha.out)) return {err};
  Result<int64_t> outputId = journaledOutput ? noteOutput(tmp, attempt, sha.out) : Result<int64_t>{};
  if (outputId.err) return {outputId.err};
  const util::ReplaceRules rules{
      .attributesFrom = isReplacingWithDifferentFormat() ? attempt.source : std::string(),
      .newFileMode = util::lessUmask(0666),
      .keepHardLinks = attempt.replacing,
      .destination = attempt.destination,
  };
  util::Replaced placed = util::replaceFile(tmp, attempt.dest, rules);
  if (placed.err == util::ErrDestinationChanged) placed.err = ErrImageChanged;
  if (placed.err == util::ErrDestinationExists) placed.err = outputExists(attempt.output);
  if (placed.err) {
    (void)Journal().drop(outputId.out);
    return placed;
  }
  if (outputId.out != 0) settleOutput(outputId.out, attempt);
  // A file with several links was written into, which gave it the time of that write.
  if (currentOption().KeepDates && !sameTime(placed.written.mtime, attempt.dates[1])) {
    if (Error err = keepDates(attempt.dest, attempt)) return {err, true};
    if (Result<util::FileIdentity> now = util::identityOf(attempt.dest); !now.err) placed.written = now.out;
  }
  recordResult(attempt.dest, placed.written);
  return placed;
}

// The original of a WebP conversion in place now lives in the backup only, and its own file goes;
// unless it changed meanwhile: then the user's file stays and the WebP written beside it goes.
Error TaskImage::finishConversion(const Attempt& attempt) {
  Result<util::FileIdentity> now = util::identityOf(attempt.source);
  if (!now.err && now.out.unchanged(attempt.file.identity)) {
    // The file itself goes; a symbolic link that led to it stays a link, and leads to it again
    // once a restore has put it back.
    ::unlink(attempt.source.c_str());
    return {};
  }
  if (isOwnResult(attempt.dest)) ::unlink(attempt.dest.c_str());
  written_->file.clear();
  return ErrImageChanged;
}

Error TaskImage::Restore() {
  std::lock_guard lock(work_);
  if (!IsCompressed.load()) return errorNotCompressed;
  Error kept;
  if (isReplacing()) {
    Error err = restoreInPlace();
    if (err && !backupPath_.empty()) return err;  // still compressed, so that a retry can succeed
  } else {
    kept = forgetResult();
  }
  releaseClaim();
  IsCompressed.store(false);
  CompressedSize.store(0);
  return kept;
}

// Puts the original back over the result, but only over the result this image wrote: a file the
// user changed or made since stays as it is, and so does the backup.
Error TaskImage::restoreInPlace() {
  if (backupPath_.empty()) return errorNoBackup;
  if (isReplacingWithDifferentFormat()) {
    // The WebP went beside the original, whose name must still be free; a WebP the user has
    // changed since stays beside the original brought back.
    Error madeAgain = Errorf("{} exists again; its backup is kept", Path);
    if (util::entryExists(util::linkTarget(filePath()))) return madeAgain;
    Error err = unbackup({Must::BeAbsent, {}, false});
    return err == util::ErrDestinationExists ? madeAgain : err;
  }
  Error changed = Errorf("{} changed since it was compressed; its backup is kept", OutputPath());
  const std::string result = util::followLinks(util::absolutePath(OutputPath()));
  if (!isOwnResult(result)) return changed;
  Error err = unbackup({Must::BeVersion, written_->identity, false});
  return err == ErrImageChanged ? changed : err;
}

// The original of an output-folder compression was never touched: undoing it deletes the result,
// but only the result this image wrote.
Error TaskImage::forgetResult() {
  const std::string output = compressedImagePath();
  const std::string result = util::followLinks(util::absolutePath(output));
  if (sameFile(result, filePath())) return {};  // never the image's own file
  const bool own = isOwnResult(result);
  if (own) ::unlink(result.c_str());
  if (written_) (void)Journal().drop(std::exchange(written_->outputRecord, 0));
  if (!own) return Errorf("{} changed since it was written; it is kept", output);
  return {};
}

// The journal's record comes first: from then on a crash at any point is sorted out at the next
// start, from the record and the files.
Error TaskImage::backup(const Attempt& attempt, ScratchRows& scratch) {
  // A recorded backup already holds the original; its record serves this attempt.
  if (!backupPath_.empty())
    return Journal().restart(journalId_, currentOption().Format, attempt.dest, scratch.names);
  Result<std::string> folder = privateCacheFolder(kBackupFolder);
  if (folder.err) return folder.err;
  const std::string name = cacheName(Path);
  if (Error err = moveAsideOlderBackup(folder.out, name, filePath())) return err;
  const std::string backupScratch = util::TempFile::freshName(folder.out);
  scratch.names.push_back(backupScratch);
  const util::OpenedFile& file = attempt.file;
  const BackupRecord record{.path = filePath(),
                            .backup = name,
                            .originalSize = file.identity.size,
                            .originalMtimeNs = util::nanoseconds(file.identity.mtime),
                            .originalMode = static_cast<mode_t>(file.mode & 07777),
                            .originalSha256 = {},  // known once the backup is written
                            .format = currentOption().Format,
                            .output = attempt.dest,
                            .outputDir = {},
                            .result = std::nullopt,
                            .compressedAt = static_cast<int64_t>(::time(nullptr))};
  Result<int64_t> id = Journal().begin(record, scratch.names);
  if (id.err) return id.err;
  std::string target = util::joinPath(folder.out, name);
  Result<std::string> sha = writeBackup(attempt, backupScratch, target);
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
Result<std::string> TaskImage::writeBackup(const Attempt& attempt, const std::string& scratch,
                                           const std::string& target) {
  Result<util::TempFile> tmp = util::TempFile::createAt(scratch);
  if (tmp.err) return {{}, tmp.err};
  Result<std::string> sha =
      util::copyOpenFileHashed(attempt.file.fd.get(), attempt.source, tmp.out.fd(), tmp.out.path());
  if (sha.err) return sha;
  // Written to while it was copied, the file would leave a backup of neither version.
  struct stat st;
  if (::fstat(attempt.file.fd.get(), &st) != 0 ||
      !util::FileIdentity::of(st).unchanged(attempt.file.identity))
    return {{}, ErrImageChanged};
  if (Error err = tmp.out.commitTo(target)) return {{}, err};
  return sha;
}

Error TaskImage::noteResult(const util::TempFile& tmp, const Attempt& attempt, const std::string& sha) {
  struct stat st;
  if (::fstat(tmp.fd(), &st) != 0) return SysError("stat", tmp.path(), errno);
  // A file with several links gets the result written into it, at a time not known yet.
  struct stat dest;
  const bool linked = ::stat(attempt.dest.c_str(), &dest) == 0 && dest.st_nlink > 1;
  return Journal().noteResult(journalId_,
                              {st.st_size, linked ? kUnknownTime : util::nanoseconds(st.st_mtim), sha},
                              written().backup.sha256);
}

// A result in an output folder goes on record before it lands there, so that after a restart a
// restore can still delete it (while it is still the file written) and a new compression replace it.
Result<int64_t> TaskImage::noteOutput(const util::TempFile& tmp, const Attempt& attempt,
                                      const std::string& sha) {
  struct stat st;
  if (::fstat(tmp.fd(), &st) != 0) return {0, SysError("stat", tmp.path(), errno)};
  const util::OpenedFile& file = attempt.file;
  return Journal().beginOutput({.path = filePath(),
                                .backup = {},  // none: the image itself is never touched
                                .originalSize = file.identity.size,
                                .originalMtimeNs = util::nanoseconds(file.identity.mtime),
                                .originalMode = static_cast<mode_t>(file.mode & 07777),
                                .originalSha256 = {},
                                .format = currentOption().Format,
                                .output = attempt.dest,
                                .outputDir = util::absolutePath(currentOption().OutputDir),
                                .result = ResultMark{st.st_size, util::nanoseconds(st.st_mtim), sha},
                                .compressedAt = static_cast<int64_t>(::time(nullptr))});
}

// The result is in the output folder: its record holds, and the one of the result it replaced goes.
void TaskImage::settleOutput(int64_t id, const Attempt& attempt) {
  Journal().settle(id);
  const int64_t former = std::exchange(written().outputRecord, id);
  if (former != 0 && former != id) (void)Journal().drop(former);
  if (attempt.formerOutput != 0 && attempt.formerOutput != former) (void)Journal().drop(attempt.formerOutput);
}

// A result an earlier run of the server wrote at dest for this image, still as it was written: a
// new compression may replace it. Its identity as checked.
std::optional<util::FileIdentity> TaskImage::formerOutput(Attempt& attempt) const {
  if (attempt.replacing) return std::nullopt;
  std::optional<BackupRecord> record = Journal().outputRecord(filePath(), attempt.dest);
  util::FileIdentity identity;
  if (!record || !holdsResult(attempt.dest, *record->result, &identity)) return std::nullopt;
  attempt.formerOutput = record->id;
  return identity;
}

Error TaskImage::keepDates(const std::string& file, const Attempt& attempt) {
  if (::utimensat(AT_FDCWD, file.c_str(), attempt.dates.data(), 0) != 0)
    return SysError("utimes", file, errno);
  return {};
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

namespace {

Error heldBy(const std::string& holder, const std::string& id) {
  if (holder.empty() || holder == id) return {};
  return Errorf("same file as image {}, compressed under that name", holder);
}

}  // namespace

Error TaskImage::checkClaim(const util::FileIdentity& file) const {
  return heldBy(Claims().holder(keyOf(file)), ID);
}

// Only a compression that replaces the file claims it; one into another folder just reads it.
Error TaskImage::claimFile(const std::string& path, const util::FileIdentity& file, bool replacing) {
  if (!replacing) return checkClaim(file);
  return heldBy(written().claim.take(ID, {path, file, true}), ID);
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

void TaskImage::dropBackup() {
  if (backupPath_.empty()) return;
  ::unlink(backupPath_.c_str());
  setBackupPath({});
  (void)Journal().drop(std::exchange(journalId_, 0));
}

bool TaskImage::Adopt(const BackupRecord& record, const std::string& backupFile,
                      const util::FileIdentity& result) {
  std::lock_guard lock(work_);
  if (record.backup.empty()) return adoptOutput(record, result);
  // A conversion's result is the WebP beside the image's (now absent) file.
  const std::string file = record.format.empty() ? util::followLinks(filePath()) : record.output;
  if (!written().claim.take(ID, {file, result, false}).empty()) return false;
  recordResult(file, result);
  {
    std::lock_guard stateLock(state_);
    Option adopted;
    adopted.Format = record.format;
    option_ = std::make_shared<const Option>(std::move(adopted));
    backupPath_ = backupFile;
  }
  originalMode_ = record.originalMode;
  journalId_ = record.id;
  written_->backup = {record.originalSize, record.originalSha256};
  CompressedSize.store(result.size);
  IsCompressed.store(true);
  return true;
}

// A result in an output folder: the image's own file was never touched and is not claimed.
bool TaskImage::adoptOutput(const BackupRecord& record, const util::FileIdentity& result) {
  recordResult(record.output, result);
  written_->outputRecord = record.id;
  {
    std::lock_guard stateLock(state_);
    Option adopted;
    adopted.OutputDir = record.outputDir;
    adopted.Format = record.format;
    option_ = std::make_shared<const Option>(std::move(adopted));
  }
  CompressedSize.store(result.size);
  IsCompressed.store(true);
  return true;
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

// ---- Making images

namespace {

std::atomic<int64_t> _uuid{0};  // IDs are never reused within a process

std::string nextId() { return std::to_string(_uuid.fetch_add(1) + 1); }

// Images of one block; small enough that removing part of a large folder gives memory back.
constexpr size_t kImagesPerBlock = 1024;

// Room for up to capacity images, built in order; destroys and frees them all at once.
class ImageBlock {
 public:
  explicit ImageBlock(size_t capacity)
      : images_(static_cast<TaskImage*>(::operator new(capacity * sizeof(TaskImage)))) {
    util::prefaultForWrite(images_, capacity * sizeof(TaskImage));
  }
  ~ImageBlock() {
    for (size_t i = built_; i-- > 0;) images_[i].~TaskImage();
    ::operator delete(images_);
  }
  ImageBlock(const ImageBlock&) = delete;
  ImageBlock& operator=(const ImageBlock&) = delete;

  TaskImage* build(std::string path, int64_t size) {
    TaskImage* image = new (images_ + built_) TaskImage(nextId(), std::move(path), size);
    ++built_;
    return image;
  }

 private:
  TaskImage* images_;
  size_t built_ = 0;
};

}  // namespace

ImagePtr NewTaskImage(std::string path, int64_t size) {
  return std::make_shared<TaskImage>(nextId(), std::move(path), size);
}

std::vector<ImagePtr> newTaskImages(std::vector<std::pair<std::string, int64_t>> files) {
  std::vector<ImagePtr> images;
  images.reserve(files.size());
  for (size_t first = 0; first < files.size(); first += kImagesPerBlock) {
    const size_t count = std::min(kImagesPerBlock, files.size() - first);
    auto block = std::make_shared<ImageBlock>(count);
    // Each image shares the block's ownership: the block lives while any of its images does.
    for (size_t i = first; i < first + count; ++i)
      images.emplace_back(block, block->build(std::move(files[i].first), files[i].second));
  }
  return images;
}

// ---- Paths

const Option& TaskImage::currentOption() const {
  static const Option kNone;
  return option_ ? *option_ : kNone;
}

std::string TaskImage::OutputPath() const { return outputPathFor(Path, currentOption(), root()); }

bool TaskImage::isReplacing() const { return task::isReplacing(Path, currentOption(), root()); }

bool TaskImage::isReplacingWithDifferentFormat() const {
  return task::isReplacingWithDifferentFormat(Path, currentOption(), root());
}

std::string TaskImage::filePath() const { return util::absolutePath(Path); }

std::string TaskImage::originalImagePath() const {
  if (IsCompressed.load() && isReplacing() && !backupPath_.empty()) return backupPath_;
  return filePath();
}

std::string TaskImage::compressedImagePath() const {
  return IsCompressed.load() ? OutputPath() : std::string();
}

std::string TaskImage::OriginalImagePath() {
  std::lock_guard lock(state_);
  return originalImagePath();
}

std::string TaskImage::CompressedImagePath() {
  std::lock_guard lock(state_);
  return compressedImagePath();
}

// ---- Thumbnail: made once from the original and kept in the private cache

Result<std::string> TaskImage::ThumbnailImagePath() {
  std::lock_guard lock(thumbnail_);
  if (!thumbnailPath_.empty()) return {thumbnailPath_, {}};
  Error err = initThumbnailPath();
  return {thumbnailPath_, err};
}

// A compression may run meanwhile: it replaces the image's file in one rename, so the picture is
// read from one version or the other, and a file that changes while it is read is refused.
Error TaskImage::initThumbnailPath() {
  // A compressed-in-place image shows its original, read from the backup.
  std::string source;
  {
    std::lock_guard lock(state_);
    source = originalImagePath();
  }
  Result<img::Picture> picture = img::MakeThumbnail(source);
  if (picture.err) return picture.err;
  Result<std::string> png = img::PNGImageToBytes(picture.out);
  if (png.err) return png.err;
  Result<std::string> folder = privateCacheFolder(kThumbnailFolder);
  if (folder.err) return folder.err;
  Result<util::TempFile> tmp = util::TempFile::createIn(folder.out);
  if (tmp.err) return tmp.err;
  if (Error err = util::writeFile(tmp.out.path(), png.out, 0600)) return err;
  // A thumbnail can always be made again, so it is not worth a flush to disk.
  std::string target = util::joinPath(folder.out, cacheName(Path));
  if (Error err = tmp.out.commitTo(target, false)) return err;
  thumbnailPath_ = std::move(target);
  return {};
}

}  // namespace kivo::task
