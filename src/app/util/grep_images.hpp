// The folder scan: finds image files by name under the given files and folders.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivo::util {

// Path → size of its directory entry, for every candidate whose last element ends in .png, .jpg,
// .jpeg or .gif (any letter case). Links are never followed; entries are visited in byte order,
// depth first; the walk of a root stops where a folder or entry cannot be read.
std::map<std::string, int64_t> GrepImages(const std::vector<std::string>& paths);

// Whether the last path element carries one of the image suffixes.
bool hasImageSuffix(std::string_view path);

}  // namespace kivo::util
