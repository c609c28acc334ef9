// Where a compression with an option puts its result, as pure functions of the image's path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/task/task_image.hpp"

namespace kivo::task {

inline constexpr std::string_view kWebpLossy = "webp_lossy";
inline constexpr std::string_view kWebpLossless = "webp_lossless";

// OutputDir joined with the file name (or path itself without OutputDir), plus ".webp" for a
// WebP conversion: a/b.png becomes a/b.png.webp. With KeepFolders, OutputDir is joined with the
// path relative to root, the folder the image was included from (the file name when the path
// does not lie below it).
std::string outputPathFor(std::string_view path, const Option& option, std::string_view root = {});

// No OutputDir, or one where the result lands in the image's own folder once both are cleaned.
bool isReplacing(std::string_view path, const Option& option, std::string_view root = {});

// Replacing, but into another file than the image's own: a WebP conversion in place.
bool isReplacingWithDifferentFormat(std::string_view path, const Option& option, std::string_view root = {});

// The folder an image found under the given include paths was included from: the longest of
// them that holds it, else its own folder (an image named by itself).
std::string includedFrom(std::string_view path, const std::vector<std::string>& includePaths);

}  // namespace kivo::task
