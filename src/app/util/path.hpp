// Lexical path handling: nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace kivo::util {

// Collapses repeated slashes, drops "." elements, resolves ".." against the preceding element and
// drops a trailing slash. "" becomes ".", a rooted ".." stays at the root.
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with one slash and cleans the result; all parts empty give "".
std::string joinPath(std::string_view a, std::string_view b);

// Everything before the last slash, cleaned ("." when there is none).
std::string dirName(std::string_view path);

// The last element of the path ("." for an empty path, "/" for the root).
std::string baseName(std::string_view path);

}  // namespace kivo::util
