// Byte-for-byte file copies.
#pragma once

#include <string>

#include "app/util/error.hpp"

namespace kivo::util {

// Makes dst a copy of src: dst's folder is created (with parents) when missing, dst is created
// (mode 0777 less the umask) or truncated, and the copy is flushed to disk before it counts as made.
Error CopyFile(const std::string& src, const std::string& dst);

// Copies everything from the current offset of `from` to `to`; the names only go into errors.
Error copyContent(int from, const std::string& fromName, int to, const std::string& toName);

}  // namespace kivo::util
