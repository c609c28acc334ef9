// What a compression keeps of an image's metadata, and the step that removes the rest from a
// result: strip-meta (exiv2) for JPEG, PNG and WebP, gifsicle for GIF. Pixels are never touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace kivo::img {

enum class MetadataChoice {
  Keep,     // everything, as the recipes carry it over
  Private,  // without where and with which device a photo was taken, who owns it, its history
  None,     // only what changes how the picture looks: colour profile and orientation
};

// "keep" (or empty), "private" or "none"; nothing for another name.
std::optional<MetadataChoice> metadataChoiceNamed(std::string_view name);

// Removes from the image file at path what the choice drops (Keep: nothing runs). The file is
// rewritten in place, so path must be a scratch file of our own.
Result<std::string> RemoveMetadata(const std::string& path, MetadataChoice choice);

}  // namespace kivo::img
