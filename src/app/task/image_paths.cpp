#include "app/task/image_paths.hpp"

#include "app/util/path.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {

std::string outputPathFor(std::string_view path, const Option& option) {
  std::string output = option.OutputDir.empty() ? std::string(path)
                                                : util::joinPath(option.OutputDir, util::baseName(path));
  if (option.Format == kWebpLossy || option.Format == kWebpLossless) output += ".webp";
  return output;
}

bool isReplacing(std::string_view path, const Option& option) {
  return option.OutputDir.empty() || util::cleanPath(option.OutputDir) == util::dirName(path);
}

bool isReplacingWithDifferentFormat(std::string_view path, const Option& option) {
  return isReplacing(path, option) && util::cleanPath(outputPathFor(path, option)) != util::cleanPath(path);
}

const Option& TaskImage::currentOption() const {
  static const Option kNone;
  return option_ ? *option_ : kNone;
}

std::string TaskImage::OutputPath() const { return outputPathFor(Path, currentOption()); }

bool TaskImage::isReplacing() const { return task::isReplacing(Path, currentOption()); }

bool TaskImage::isReplacingWithDifferentFormat() const {
  return task::isReplacingWithDifferentFormat(Path, currentOption());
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

}  // namespace kivo::task
