// The folder scan: finds image files by name under the given files and folders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kivo::util {

// Path and size of its directory entry, one per path, in byte order of the paths, for every
// candidate whose last element ends in .png, .jpg, .jpeg or .gif (any letter case). Links are never
// followed; entries are visited in byte order, depth first; the walk of a root stops where a
// folder or entry cannot be read. A path with a NUL byte names no file and finds nothing.
using FoundImage = std::pair<std::string, int64_t>;
std::vector<FoundImage> GrepImages(const std::vector<std::string>& paths);

// Whether the last path element carries one of the image suffixes.
bool hasImageSuffix(std::string_view path);

}  // namespace kivo::util
