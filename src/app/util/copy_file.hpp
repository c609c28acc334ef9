// Byte-for-byte file copies.
#pragma once

#include <string>

#include <sys/types.h>

#include "app/util/error.hpp"

namespace kivo::util {

// Makes dst a copy of src: dst's folder is created (with parents) when missing, dst is created
// (mode 0777 less the umask) or truncated, and the copy is flushed to disk before it counts as made.
Error CopyFile(const std::string& src, const std::string& dst);

// Copies src's content into the existing file dst (a scratch file, say) without flushing it: the
// rename that commits dst flushes it. Gives src's mode.
Result<mode_t> copyIntoFile(const std::string& src, const std::string& dst);

}  // namespace kivo::util
