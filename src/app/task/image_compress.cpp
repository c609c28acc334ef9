// Compression of one image with its backup, and the restore that undoes it. The user's file is
// only ever replaced by a complete, smaller result in one rename, after its original has been
// copied durably into the cache.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/task/cache_folder.hpp"
#include "app/task/cache_names.hpp"
#include "app/task/errors.hpp"
#include "app/task/image_model.hpp"
#include "app/task/image_paths.hpp"
#include "app/util/copy_file.hpp"
#include "app/util/file_attributes.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/format.hpp"
#include "app/util/path.hpp"
#include "app/util/replace_file.hpp"
#include "app/util/temp_file.hpp"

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
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Error TaskImage::Compress() {
  std::lock_guard lock(mu_);
  if (IsCompressed.load()) return errorAlreadyCompressed;
  CompressRecipe recipe = chooseRecipe(img::DetectFileFormat(Path), currentOption().Format);
  if (!recipe) return errorFormatNotSupported;
  const bool replacing = isReplacing();
  // A backup kept from an earlier failure holds the original and must survive this attempt.
  const bool freshBackup = replacing && backupPath.empty();
  // The recipes are lossy: replacing without a backup would destroy the only original.
  if (replacing)
    if (Error err = backup()) return err;

  const std::string output = OutputPath();
  const std::string dest = util::followLinks(output);  // a link stays a link
  // Written there without a backup, and deleted by a restore, the original would be lost.
  if (!replacing && sameFile(dest, Path)) return Errorf("output {} is the image itself", output);
  Result<util::TempFile> tmp = util::TempFile::createIn(util::dirName(dest));
  util::Replaced attempt{tmp.err};
  if (!tmp.err) attempt = compressInto(tmp.out, dest, replacing, recipe);
  if (!attempt.err) return {};
  // A destination changed before the failure gets its original back; should that fail too, the
  // backup stays recorded for the next attempt. An untouched one just loses the fresh backup.
  if (attempt.destinationChanged) unbackup();
  else if (freshBackup) dropBackup();
  return attempt.err;
}

// Runs the recipe into tmp and, when the result is smaller, puts it in dest's place.
util::Replaced TaskImage::compressInto(util::TempFile& tmp, const std::string& dest, bool replacing,
                                       CompressRecipe recipe) {
  if (Result<std::string> run = recipe(Path, tmp.path()); run.err) return {run.err};
  struct stat st;
  if (::stat(tmp.path().c_str(), &st) != 0) return {SysError("stat", tmp.path(), errno)};
  CompressedSize.store(st.st_size);
  const util::ReplaceRules rules{
      .attributesFrom = isReplacingWithDifferentFormat() ? Path : std::string(),
      .newFileMode = util::lessUmask(0666),
      .keepHardLinks = replacing,
  };
  if (st.st_size >= OriginalSize) {
    // Replacing, the original was never touched; an output folder keeps the result regardless.
    if (!replacing) util::replaceFile(tmp, dest, rules);
    return {ErrorCompressLarger};
  }
  util::Replaced placed = util::replaceFile(tmp, dest, rules);
  if (placed.err) return placed;
  IsCompressed.store(true);
  // The original now lives in the backup only.
  if (isReplacingWithDifferentFormat() && !backupPath.empty()) ::unlink(Path.c_str());
  return {};
}

Error TaskImage::Restore() {
  std::lock_guard lock(mu_);
  if (!IsCompressed.load()) return errorNotCompressed;
  if (isReplacing()) {
    Error err = unbackup();
    if (err && !backupPath.empty()) return err;  // still compressed, so that a retry can succeed
  } else if (const std::string result = compressedImagePath(); !sameFile(result, Path)) {
    ::unlink(result.c_str());
  }
  IsCompressed.store(false);
  CompressedSize.store(0);
  return {};
}

Error TaskImage::backup() {
  if (!backupPath.empty()) return {};  // a recorded backup already holds the original
  Result<std::string> folder = privateCacheFolder(kBackupFolder);
  if (folder.err) return folder.err;
  // Written under a scratch name and renamed once flushed: a half-written backup never poses as
  // an original.
  Result<util::TempFile> tmp = util::TempFile::createIn(folder.out);
  if (tmp.err) return tmp.err;
  Result<mode_t> mode = util::copyIntoFile(Path, tmp.out.path());
  if (mode.err) return mode.err;
  std::string target = util::joinPath(folder.out, cacheName(Path));
  if (Error err = tmp.out.commitTo(target)) return err;
  backupPath = std::move(target);
  originalMode_ = mode.out & 07777;
  return {};
}

Error TaskImage::unbackup() {
  if (backupPath.empty()) return errorNoBackup;
  if (Error err = putOriginalBack()) return err;  // the backup stays for another attempt
  Error result;
  if (::unlink(backupPath.c_str()) != 0) result = SysError("remove", backupPath, errno);
  backupPath.clear();
  if (isReplacingWithDifferentFormat()) ::unlink(OutputPath().c_str());
  return result;
}

Error TaskImage::putOriginalBack() {
  const std::string dest = util::followLinks(Path);
  Result<util::TempFile> tmp = util::TempFile::createIn(util::dirName(dest));
  if (tmp.err) return tmp.err;
  if (Error err = util::copyIntoFile(backupPath, tmp.out.path()).err) return err;
  // A file recreated after a WebP conversion gets the permission bits the original had.
  return util::replaceFile(tmp.out, dest, {.attributesFrom = {}, .newFileMode = originalMode_, .keepHardLinks = true}).err;
}

void TaskImage::DropCacheFiles() {
  std::lock_guard lock(mu_);
  dropBackup();
  if (!thumbnailPath.empty()) ::unlink(thumbnailPath.c_str());
  thumbnailPath.clear();
}

void TaskImage::dropBackup() {
  if (backupPath.empty()) return;
  ::unlink(backupPath.c_str());
  backupPath.clear();
}

}  // namespace kivo::task
