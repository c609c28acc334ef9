// Compression of one image with its backup, and the restore that undoes it. The user's file is
// only ever replaced by a complete, smaller result in one rename, after its original has been
// copied durably into the cache, and only while it is still the file that was copied; a restore
// only ever replaces the result it wrote.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/errors.hpp"
#include "app/task/file_claims.hpp"
#include "app/task/image_model.hpp"
#include "app/task/image_paths.hpp"
#include "app/util/copy_file.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/format.hpp"
#include "app/util/path.hpp"
#include "app/util/replace_file.hpp"
#include "app/util/temp_file.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {
namespace {

Result<std::string> webpLossy(const std::string& source, const std::string& output) {
  return img::CompressWebp(source, output, false);
}
Result<std::string> webpLossless(const std::string& source, const std::string& output) {
  return img::CompressWebp(source, output, true);
}

struct RecipeFor {
  std::string_view name;
  CompressRecipe recipe;
};

constexpr std::array<RecipeFor, 2> kConversions{{{kWebpLossy, webpLossy}, {kWebpLossless, webpLossless}}};
constexpr std::array<RecipeFor, 3> kOwnFormat{
    {{img::kGif, img::Gifsicle}, {img::kJpg, img::Cjpeg}, {img::kPng, img::CompressPng}}};

CompressRecipe find(std::string_view name, const auto& table) {
  for (const RecipeFor& entry : table)
    if (entry.name == name) return entry.recipe;
  return nullptr;
}

// A conversion when the option asks for one, else the recipe of the image's own format; nullptr
// for a format we do not compress or a conversion we do not know.
CompressRecipe chooseRecipe(std::string_view sniffed, std::string_view conversion) {
  CompressRecipe own = find(sniffed, kOwnFormat);
  if (!own || conversion.empty()) return own;
  return find(conversion, kConversions);
}

// Two names of one file, e.g. an output folder that is the image's own folder reached through a
// symbolic link.
bool sameFile(const std::string& a, const std::string& b) {
  Result<util::FileIdentity> ia = util::identityOf(a), ib = util::identityOf(b);
  return !ia.err && !ib.err && ia.out.sameFile(ib.out);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

using Must = util::Destination::Must;

Error outputExists(const std::string& output) { return Errorf("output {} already exists", output); }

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
};

Error TaskImage::Compress() {
  std::lock_guard lock(work_);
  if (IsCompressed.load()) return errorAlreadyCompressed;
  if (util::hasNulByte(currentOption().OutputDir)) return ErrNulInOutputDir;
  const std::string source = util::followLinks(filePath());  // a link is compressed as its file
  Result<util::OpenedFile> file = util::openUserFile(source);
  // An unreadable file is no format we know; a special file is named for what it is.
  if (file.err) return file.out.mode != 0 ? file.err : errorFormatNotSupported;
  // Another name of a file that is compressed already: what it holds is a result, not an original.
  if (Error err = checkClaim(file.out.identity)) return err;
  const std::string sniffed = img::DetectBytesFormat(util::readHead(file.out.fd.get(), 4));
  CompressRecipe recipe = chooseRecipe(sniffed, currentOption().Format);
  if (!recipe) return errorFormatNotSupported;
  const bool replacing = isReplacing();
  if (replacing && (file.out.mode & S_IWUSR) == 0) return ErrReadOnly;

  Attempt attempt{source, file.out, OutputPath(), "", {}, replacing, recipe};
  attempt.dest = util::followLinks(util::absolutePath(attempt.output));  // a link stays a link
  // Written there without a backup, and deleted by a restore, the original would be lost.
  if (!replacing && sameFile(attempt.dest, source)) return Errorf("output {} is the image itself", attempt.output);
  if (replacing && !isReplacingWithDifferentFormat())
    attempt.destination = {Must::BeVersion, file.out.identity, true};
  else if (isOwnResult(attempt.dest))
    attempt.destination = {Must::BeVersion, written_->identity, false};
  else if (exists(attempt.dest))  // somebody else's file: never ours to replace or delete
    return outputExists(attempt.output);
  else
    attempt.destination = {Must::BeAbsent, {}, false};

  if (Error err = claimFile(file.out.identity, replacing)) return err;
  // A backup kept from an earlier failure holds the original and must survive this attempt.
  const bool freshBackup = replacing && backupPath_.empty();
  // The recipes are lossy: replacing without a backup would destroy the only original.
  if (replacing) {
    if (Error err = backup(file.out, source)) {
      releaseClaim();
      return err;
    }
  }
  Result<util::TempFile> tmp = util::TempFile::createIn(util::dirName(attempt.dest));
  util::Replaced outcome{tmp.err};
  if (!tmp.err) outcome = compressInto(tmp.out, attempt);
  if (!outcome.err) return {};
  // A destination changed before the failure gets its original back; should that fail too, the
  // backup stays recorded (and the file claimed) for the next attempt. An untouched one just loses
  // the fresh backup.
  if (outcome.destinationChanged) (void)unbackup({});  // a failure keeps the backup recorded
  else if (freshBackup) dropBackup();
  if (backupPath_.empty()) releaseClaim();
  return outcome.err;
}

// Runs the recipe into tmp and, when the result is smaller, puts it in dest's place.
util::Replaced TaskImage::compressInto(util::TempFile& tmp, const Attempt& attempt) {
  if (Result<std::string> run = attempt.recipe(attempt.source, tmp.path()); run.err) return {run.err};
  struct stat st;
  if (::stat(tmp.path().c_str(), &st) != 0) return {SysError("stat", tmp.path(), errno)};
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
  // The claim moves to the result: a file renamed into place is a new file.
  releaseClaim();
  if (Claims().claim(keyOf(written_->identity), ID).empty()) written_->claim = keyOf(written_->identity);
  return {};
}

// Puts the result in dest's place and records it as this image's.
util::Replaced TaskImage::place(util::TempFile& tmp, const Attempt& attempt) {
  const util::ReplaceRules rules{
      .attributesFrom = isReplacingWithDifferentFormat() ? attempt.source : std::string(),
      .newFileMode = util::lessUmask(0666),
      .keepHardLinks = attempt.replacing,
      .destination = attempt.destination,
  };
  util::Replaced placed = util::replaceFile(tmp, attempt.dest, rules);
  if (placed.err == util::ErrDestinationChanged) placed.err = ErrImageChanged;
  if (placed.err == util::ErrDestinationExists) placed.err = outputExists(attempt.output);
  if (!placed.err) recordResult(attempt.dest, placed.written);
  return placed;
}

// The original of a WebP conversion in place now lives in the backup only, and its own file goes;
// unless it changed meanwhile: then the user's file stays and the WebP written beside it goes.
Error TaskImage::finishConversion(const Attempt& attempt) {
  Result<util::FileIdentity> now = util::identityOf(attempt.source);
  if (!now.err && now.out.unchanged(attempt.file.identity)) {
    ::unlink(filePath().c_str());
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
    if (exists(filePath())) return madeAgain;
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
  if (!isOwnResult(result)) return Errorf("{} changed since it was written; it is kept", output);
  ::unlink(result.c_str());
  return {};
}

Error TaskImage::backup(const util::OpenedFile& file, const std::string& source) {
  if (!backupPath_.empty()) return {};  // a recorded backup already holds the original
  Result<std::string> folder = privateCacheFolder(kBackupFolder);
  if (folder.err) return folder.err;
  // Written under a scratch name and renamed once flushed: a half-written backup never poses as
  // an original.
  Result<util::TempFile> tmp = util::TempFile::createIn(folder.out);
  if (tmp.err) return tmp.err;
  if (Error err = util::copyOpenFileInto(file.fd.get(), source, tmp.out.path())) return err;
  // Written to while it was copied, the file would leave a backup of neither version.
  struct stat st;
  if (::fstat(file.fd.get(), &st) != 0 || !util::FileIdentity::of(st).unchanged(file.identity))
    return ErrImageChanged;
  std::string target = util::joinPath(folder.out, cacheName(Path));
  if (Error err = tmp.out.commitTo(target)) return err;
  setBackupPath(std::move(target));
  originalMode_ = file.mode & 07777;
  return {};
}

Error TaskImage::unbackup(const util::Destination& destination) {
  if (backupPath_.empty()) return errorNoBackup;
  if (Error err = putOriginalBack(destination)) return err;  // the backup stays for another attempt
  Error result;
  if (::unlink(backupPath_.c_str()) != 0) result = SysError("remove", backupPath_, errno);
  setBackupPath({});
  if (isReplacingWithDifferentFormat()) {
    const std::string webp = util::absolutePath(OutputPath());
    if (isOwnResult(webp)) ::unlink(webp.c_str());
  }
  return result;
}

Error TaskImage::putOriginalBack(const util::Destination& destination) {
  const std::string dest = util::followLinks(filePath());
  Result<util::TempFile> tmp = util::TempFile::createIn(util::dirName(dest));
  if (tmp.err) return tmp.err;
  if (Error err = util::copyIntoFile(backupPath_, tmp.out.path()).err) return err;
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

Error TaskImage::checkClaim(const util::FileIdentity& file) const { return heldBy(Claims().holder(keyOf(file)), ID); }

// Only a compression that replaces the file claims it; one into another folder just reads it.
Error TaskImage::claimFile(const util::FileIdentity& file, bool replacing) {
  if (!replacing) return checkClaim(file);
  const FileKey key = keyOf(file);
  if (Error err = heldBy(Claims().claim(key, ID), ID)) return err;
  written().claim = key;
  return {};
}

void TaskImage::releaseClaim() {
  if (!written_ || !written_->claim) return;
  Claims().release(*written_->claim, ID);
  written_->claim.reset();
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

void TaskImage::dropCacheFiles() {
  std::lock_guard lock(work_);
  dropBackup();
  releaseClaim();
  std::lock_guard thumbnailLock(thumbnail_);
  if (!thumbnailPath_.empty()) ::unlink(thumbnailPath_.c_str());
  thumbnailPath_.clear();
}

void TaskImage::dropBackup() {
  if (backupPath_.empty()) return;
  ::unlink(backupPath_.c_str());
  setBackupPath({});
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
