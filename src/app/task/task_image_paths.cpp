// The path rules of a registered image: where its original and its result are, for its option.
#include <mutex>

#include "app/task/image_paths.hpp"
#include "app/task/task_image.hpp"
#include "app/util/path.hpp"

namespace kivo::task {

const Option& TaskImage::currentOption() const {
  // Static, so the reference returned for an image without an option stays valid after the call;
  // its empty OutputDir means the result replaces the image.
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
  // A result in an output folder leaves the image's own file as the original, so the backup counts
  // only for a compression in place.
  if (IsCompressed.load() && isReplacing() && !backupPath_.empty()) return backupPath_;
  return filePath();
}

std::string TaskImage::compressedImagePath() const {
  // Worked out from the current option, not stored, so the option must not change while the image
  // is compressed.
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

std::string TaskImage::ResultElsewhere() {
  std::lock_guard lock(state_);
  if (!IsCompressed.load()) return {};
  // Both paths are cleaned before comparing, so a mere difference in spelling does not pass for
  // another file.
  std::string result = util::cleanPath(OutputPath());
  return result == util::cleanPath(Path) ? std::string() : result;
}

}  // namespace kivo::task
