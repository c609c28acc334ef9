#include "app/task/image_paths.hpp"

#include "app/util/path.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {

std::string outputPathFor(std::string_view path, const Option& option) {
  std::string output =
      option.OutputDir.empty() ? std::string(path) : util::joinPath(option.OutputDir, util::baseName(path));
  if (option.Format == kWebpLossy || option.Format == kWebpLossless) output += ".webp";
  return output;
}

bool isReplacing(std::string_view path, const Option& option) {
  return option.OutputDir.empty() || util::cleanPath(option.OutputDir) == util::dirName(path);
}

bool isReplacingWithDifferentFormat(std::string_view path, const Option& option) {
  return isReplacing(path, option) && util::cleanPath(outputPathFor(path, option)) != util::cleanPath(path);
}

}  // namespace kivo::task
