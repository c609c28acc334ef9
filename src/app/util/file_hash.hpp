// What a file holds, told by its bytes rather than its dates.
#pragma once

#include <string>

#include "app/util/error.hpp"

namespace kivo::util {

// SHA-256 of the file's content in lower-case hex.
Result<std::string> sha256OfFile(const std::string& path);

// Whether the two files hold the same bytes; an error when either cannot be read.
Result<bool> sameBytes(const std::string& a, const std::string& b);

}  // namespace kivo::util
