// Where a compression with an option puts its result, as pure functions of the image's path.
#pragma once

#include <string>
#include <string_view>

#include "app/task/task_image.hpp"

namespace kivo::task {

inline constexpr std::string_view kWebpLossy = "webp_lossy";
inline constexpr std::string_view kWebpLossless = "webp_lossless";

// OutputDir joined with the file name (or path itself without OutputDir), plus ".webp" for a
// WebP conversion: a/b.png becomes a/b.png.webp.
std::string outputPathFor(std::string_view path, const Option& option);

// No OutputDir, or one that names the image's own folder once both are cleaned.
bool isReplacing(std::string_view path, const Option& option);

// Replacing, but into another file than the image's own: a WebP conversion in place.
bool isReplacingWithDifferentFormat(std::string_view path, const Option& option);

}  // namespace kivo::task
