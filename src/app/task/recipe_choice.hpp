// Which recipe compresses an image: its own format's, lossy or lossless, or a WebP conversion,
// followed by the removal of the metadata the option drops.
#pragma once

#include <string_view>

#include "app/task/task_image.hpp"

namespace kivo::task {

extern const Error ErrLossyWebpNotLossless;  // lossless mode with "webp_lossy"
extern const Error ErrUnknownMetadata;       // "metadata" other than keep, private or none

// The recipe for an image of the sniffed format under the option: errorFormatNotSupported for a
// format we do not compress or a conversion we do not know.
Result<CompressRecipe> chooseRecipe(std::string_view sniffed, const Option& option);

}  // namespace kivo::task
