/*
 * Works out where a result goes from the image's path, the option and the include root. The output
 * path and both replacing tests share one helper that places the result before any suffix, so they
 * agree only when given the same root.
 */
#include "app/task/image_paths.hpp"

#include "app/util/path.hpp"
#include "app/util/user_file.hpp"

namespace kivo::task {
namespace {

// The path below root ("x/y.png"), or its file name when it does not lie below root.
std::string relativeTo(std::string_view path, std::string_view root) {
  const std::string cleanRoot = util::cleanPath(root), cleanFile = util::cleanPath(path);
  // The added slash keeps /a/bc/x.png from counting as below /a/b. With root /a, /a/x/y.png gives
  // x/y.png.
  if (!root.empty() && cleanRoot != "/" && cleanFile.starts_with(cleanRoot + "/"))
    return cleanFile.substr(cleanRoot.size() + 1);
  // The root folder already ends in a slash, so the test above cannot serve it.
  if (cleanRoot == "/" && cleanFile.starts_with("/")) return cleanFile.substr(1);
  return util::baseName(path);
}

// Where the result goes, before a WebP conversion adds its suffix.
std::string resultPlace(std::string_view path, const Option& option, std::string_view root) {
  if (option.OutputDir.empty()) return std::string(path);
  return util::joinPath(option.OutputDir, option.KeepFolders ? relativeTo(path, root) : util::baseName(path));
}

}  // namespace

std::string outputPathFor(std::string_view path, const Option& option, std::string_view root) {
  std::string output = resultPlace(path, option, root);
  if (option.Format == kWebpLossy || option.Format == kWebpLossless) output += ".webp";
  return output;
}

bool isReplacing(std::string_view path, const Option& option, std::string_view root) {
  // Compares folders only, so the .webp suffix plays no part here.
  return option.OutputDir.empty() || util::dirName(resultPlace(path, option, root)) == util::dirName(path);
}

bool isReplacingWithDifferentFormat(std::string_view path, const Option& option, std::string_view root) {
  return isReplacing(path, option, root) &&
         util::cleanPath(outputPathFor(path, option, root)) != util::cleanPath(path);
}

std::string includedFrom(std::string_view path, const std::vector<std::string>& includePaths) {
  const std::string file = util::cleanPath(path);
  std::string best;
  for (const std::string& include : includePaths) {
    const std::string folder = util::cleanPath(include);
    const bool holds = folder == "/" ? file.starts_with("/") : file.starts_with(folder + "/");
    // The longest match wins in any order: of /a and /a/b, /a/b/c.png gets /a/b.
    if (holds && folder.size() > best.size()) best = folder;
  }
  return best.empty() ? util::dirName(path) : best;
}

}  // namespace kivo::task
